import { beforeEach, describe, expect, it } from "vitest";
import { fromService, mergeDesignLists, storedDesigns } from "./designFiles";
import { listDesignProjects, listDesignScope, type DesignRequest } from "./designService";
import { actOnDesign, loadDesignArchive, type DesignArchiveDeps } from "./designArchive";
import { archiveItems } from "../settings/archiveModel";

const ACCOUNT = "ann@example.org";
const STORED_KEY = `velquin-desktop.design.files.v1:${ACCOUNT}`;
const LIBRARY_KEY = `velquin-desktop.material-library.v1:${encodeURIComponent(ACCOUNT)}:design`;
const AUTH = { token: { access_token: "t-1" }, provider: "velquin" };

type Payload = Record<string, unknown>;

/** The design service as the core's design request reaches it, kept in memory. */
function fakeService(options: {
  all?: Payload[];
  trash?: Payload[];
  projects?: unknown;
  ignoreOffset?: boolean;
  refuse?: (p: Payload) => string | null;
}) {
  const all = [...(options.all ?? [])];
  const trash = [...(options.trash ?? [])];
  const calls: Payload[] = [];
  const request: DesignRequest = async (p) => {
    calls.push(p);
    const refusal = options.refuse?.(p);
    if (refusal) throw refusal;
    if (p.resource === "projects") return options.projects ?? [];
    const method = String(p.method ?? "GET");
    if (method === "GET" && !p.fileId) {
      const q = new URLSearchParams(String(p.query));
      const list = q.get("scope") === "trash" ? trash : all;
      const offset = options.ignoreOffset ? 0 : Number(q.get("offset"));
      return { files: list.slice(offset, offset + Number(q.get("limit"))) };
    }
    const from = p.trash ? trash : all;
    const at = from.findIndex((f) => f.id === p.fileId);
    if (at < 0) throw "Файл не найден (HTTP 404)";
    const [file] = from.splice(at, 1);
    if (method === "DELETE" && !p.trash) trash.push(file);
    if (method === "POST" && p.action === "restore") {
      const restored = { ...file, title: `${file.title} (восстановлен)` };
      all.push(restored);
      return restored;
    }
    return { message: "" };
  };
  return { request, calls, all, trash };
}

const files = (n: number, from = 0) => Array.from({ length: n }, (_, i) => ({ id: `f${from + i}`, title: `Макет ${from + i}` }));

function deps(request: DesignRequest | undefined, over: Partial<DesignArchiveDeps> = {}): DesignArchiveDeps {
  return { account: ACCOUNT, request, auth: async () => AUTH, syncEnabled: true, now: () => Date.UTC(2026, 11, 15, 6), ...over };
}

const stored = () => JSON.parse(localStorage.getItem(STORED_KEY) ?? "null");

beforeEach(() => localStorage.clear());

describe("reading a scope in pages", () => {
  it.each<[string, Parameters<typeof fakeService>[0], number[], number]>([
    ["stops at a short page", { all: files(250) }, [0, 100, 200], 250],
    ["stops at an empty page after full ones", { all: files(200) }, [0, 100, 200], 200],
    ["reads a single short page", { all: files(3) }, [0], 3],
    ["stops at a page that brings no new id", { all: files(100), ignoreOffset: true }, [0, 100], 100],
  ])("%s", async (_name, service, offsets, count) => {
    const s = fakeService(service);
    const list = await listDesignScope(s.request, AUTH, "all");
    expect(list).toHaveLength(count);
    expect(s.calls.map((c) => new URLSearchParams(String(c.query)).get("offset"))).toEqual(offsets.map(String));
    expect(s.calls[0]).toEqual({ provider: "velquin", token: AUTH.token, method: "GET", query: "scope=all&limit=100&offset=0" });
  });

  it("marks the trash's entries and reads the service's own field names", async () => {
    const s = fakeService({ trash: [{ public_id: "p-9", name: "Старый", project_id: 4, deleted_at: "2026-12-01T10:00:00Z" }, { title: "без id" }] });
    expect(await listDesignScope(s.request, AUTH, "trash")).toEqual([
      expect.objectContaining({ id: "p-9", publicId: "p-9", title: "Старый", projectId: 4, deletedAt: "2026-12-01T10:00:00Z", status: "Trash" }),
    ]);
  });

  it("reads the project list in its wrapped and bare forms", async () => {
    for (const projects of [{ projects: [{ id: 1, name: "Лендинг" }, { publicId: "pr-2", name: "Приложение" }, { name: "без id" }] }, [{ id: 1, name: "Лендинг" }, { publicId: "pr-2", name: "Приложение" }]]) {
      const s = fakeService({ projects });
      expect(await listDesignProjects(s.request, AUTH)).toEqual([
        { id: "1", publicId: null, name: "Лендинг" },
        { id: null, publicId: "pr-2", name: "Приложение" },
      ]);
      expect(s.calls[0]).toMatchObject({ method: "GET", resource: "projects" });
    }
  });
});

describe("merging into the stored list", () => {
  it("updates known entries, adds new ones, lets the trash win and keeps what it cannot read", () => {
    const before = [
      { id: "a", publicId: "a", title: "Старое имя", local: true },
      { id: "b", publicId: "b", title: "Был в корзине", status: "Trash", deletedAt: "2026-11-01T00:00:00Z" },
      { title: "запись без id" },
      { id: "c", publicId: "c", title: "Только здесь" },
    ];
    const merged = mergeDesignLists(before, [
      { scope: "all", files: [fromService({ id: "a", title: "Новое имя" }, "all")!, fromService({ id: "b", title: "Восстановлен" }, "all")!, fromService({ id: "d", title: "Новый" }, "all")!] },
      { scope: "trash", files: [fromService({ id: "d", title: "Новый" }, "trash")!] },
    ]);
    expect(merged).toEqual([
      { id: "a", publicId: "a", title: "Новое имя", local: true },
      { id: "b", publicId: "b", title: "Восстановлен" },
      { title: "запись без id" },
      { id: "c", publicId: "c", title: "Только здесь" },
      { id: "d", publicId: "d", title: "Новый", status: "Trash" },
    ]);
  });

  it("ignores stored entries without a text id and public id", () => {
    expect(storedDesigns([{ id: "a", publicId: "a" }, { id: "b" }, { id: 3, publicId: "c" }, null, "x"]).map((f) => f.id)).toEqual(["a"]);
    expect(storedDesigns({ not: "a list" })).toEqual([]);
  });
});

describe("designs in the archive and the trash", () => {
  it("reads both scopes when signed in with sync on and groups by collection, then design project", async () => {
    localStorage.setItem(STORED_KEY, JSON.stringify([{ id: "local", publicId: "local", title: "Черновик на устройстве", updatedAt: "2026-12-10T00:00:00Z" }]));
    localStorage.setItem(
      LIBRARY_KEY,
      JSON.stringify({ collections: [{ id: "col", name: "Избранные макеты" }], items: { a: { archived: true, collectionId: "col" }, b: { archived: true }, local: { archived: true } } }),
    );
    const s = fakeService({
      all: [
        { id: "a", title: "Главная", projectId: 7, updatedAt: "2026-12-12T00:00:00Z" },
        { id: "b", title: "Форма", projectId: 7, updatedAt: "2026-12-11T00:00:00Z" },
        { id: "c", title: "Без проекта в сервисе", projectId: "unknown" },
      ],
      trash: [{ id: "t", title: "Удалённый", deletedAt: "2026-12-13T00:00:00Z" }],
      projects: [{ id: 7, name: "Лендинг" }],
    });
    const { records, error } = await loadDesignArchive(deps(s.request));
    expect(error).toBeNull();
    const archive = archiveItems(records, "archive", "Без коллекции");
    expect(archive.map((i) => [i.title, i.group])).toEqual([
      ["Главная", "Избранные макеты"],
      ["Форма", "Лендинг"],
      ["Черновик на устройстве", "Без коллекции"],
    ]);
    expect(archiveItems(records, "trash", "Без коллекции").map((i) => i.title)).toEqual(["Удалённый"]);
    // the merged list is what the design area reads next
    expect(storedDesigns(stored()).map((f) => f.id)).toEqual(["local", "a", "b", "c", "t"]);
    const unknown = records.find((r) => r.id === "c");
    expect(unknown?.collection).toBe("Проект");
  });

  it.each<[string, Partial<DesignArchiveDeps>]>([
    ["sync is off", { syncEnabled: false }],
    ["nobody is signed in", { auth: async () => null }],
  ])("shows only the stored list when %s", async (_name, over) => {
    localStorage.setItem(STORED_KEY, JSON.stringify([{ id: "x", publicId: "x", title: "В корзине", status: "Trash" }]));
    const s = fakeService({ all: files(2) });
    const { records } = await loadDesignArchive(deps(s.request, over));
    expect(s.calls).toEqual([]);
    expect(archiveItems(records, "trash", "Без коллекции").map((i) => i.title)).toEqual(["В корзине"]);
  });

  it("shows the stored list and the service's text when its lists cannot be read", async () => {
    localStorage.setItem(STORED_KEY, JSON.stringify([{ id: "x", publicId: "x", title: "Сохранённый", status: "Trash" }]));
    const s = fakeService({ refuse: (p) => (p.query ? "error sending request for url (https://design.invalid/api/design/files)" : null) });
    const { records, error } = await loadDesignArchive(deps(s.request));
    expect(error).toBe("error sending request for url (https://design.invalid/api/design/files)");
    expect(archiveItems(records, "trash", "Без коллекции").map((i) => i.title)).toEqual(["Сохранённый"]);
  });

  it("moves an archived design to the service's trash, restores it from there and deletes it for good", async () => {
    const s = fakeService({ all: [{ id: "a", title: "Главная" }] });
    const d = deps(s.request);
    localStorage.setItem(LIBRARY_KEY, JSON.stringify({ items: { a: { archived: true } } }));
    await loadDesignArchive(d);
    s.calls.length = 0;

    await actOnDesign(d, "archive", "delete", "a");
    expect(s.calls).toEqual([{ provider: "velquin", token: AUTH.token, fileId: "a", method: "DELETE" }]);
    expect(stored()[0]).toMatchObject({ id: "a", status: "Trash", deletedAt: "2026-12-15T06:00:00.000Z" });

    await actOnDesign(d, "trash", "restore", "a");
    expect(s.calls[1]).toEqual({ provider: "velquin", token: AUTH.token, fileId: "a", method: "POST", action: "restore", trash: true });
    expect(stored()[0]).toEqual({ id: "a", publicId: "a", title: "Главная (восстановлен)" });

    await actOnDesign(d, "archive", "delete", "a");
    await actOnDesign(d, "trash", "delete", "a");
    expect(s.calls[3]).toEqual({ provider: "velquin", token: AUTH.token, fileId: "a", method: "DELETE", trash: true });
    expect(stored()).toEqual([]);
  });

  it("unarchives through the library alone", async () => {
    localStorage.setItem(STORED_KEY, JSON.stringify([{ id: "a", publicId: "a", title: "Главная" }]));
    localStorage.setItem(LIBRARY_KEY, JSON.stringify({ items: { a: { archived: true, collectionId: "col" } } }));
    const s = fakeService({});
    await actOnDesign(deps(s.request), "archive", "restore", "a");
    expect(s.calls).toEqual([]);
    expect(JSON.parse(localStorage.getItem(LIBRARY_KEY)!).items.a).toEqual({ archived: false, collectionId: "col" });
  });

  it.each<[string, Partial<DesignArchiveDeps>, string]>([
    ["the service refuses", {}, "Файл не найден (HTTP 404)"],
    ["nobody is signed in", { auth: async () => null }, "Нужно войти в Velquin ID"],
    ["the page runs outside the application", { request: undefined }, "Доступно в приложении Velquin Desktop"],
  ])("keeps the stored design when %s", async (_name, over, message) => {
    const entry = { id: "gone", publicId: "gone", title: "Нет на сервере", status: "Trash" };
    localStorage.setItem(STORED_KEY, JSON.stringify([entry]));
    const s = fakeService({});
    const d = { ...deps(s.request), ...over };
    await expect(actOnDesign(d, "trash", "delete", "gone")).rejects.toSatisfy((e: unknown) => String(e instanceof Error ? e.message : e) === message);
    expect(stored()).toEqual([entry]);
  });
});
