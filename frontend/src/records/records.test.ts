import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { changeNote, listNotes, purgeNote, syncNotes } from "../notes/notesStore";
import { deleteBoard, listBoards, moveBoardToTrash, syncBoards } from "../draw/drawStore";
import { BAD_ID, pullStep, remoteList, type SyncShape } from "./recordSync";
import type { StoredRecord } from "./recordStore";

const ACCOUNT = "ann@example.org";
const AUTH = { token: { access_token: "t-1" }, provider: "velquin" };
const NOW = 1_800_000_000_000;
const now = () => NOW;
type Payload = Record<string, unknown>;

const HEAVY: Record<string, string[]> = { notes: ["content", "conflictContent"], draw: ["elements", "appState", "conflictScene"] };
const stem = (id: string) => id.trim().replace(/[^A-Za-z0-9@_-]/gu, "_");

/** The core as the bridge reaches it: the two record folders (one file per id stem, listings
 * without the heavy members) and the notes and draw cloud APIs with their error texts. */
function fakeCore(options: { notes?: StoredRecord[]; boards?: StoredRecord[]; cloudNotes?: StoredRecord[]; cloudBoards?: StoredRecord[]; refuse?: (p: Payload) => string | null; listAnswer?: (items: StoredRecord[]) => unknown } = {}) {
  const folders = { notes: new Map<string, StoredRecord>(), draw: new Map<string, StoredRecord>() };
  for (const n of options.notes ?? []) folders.notes.set(stem(n.id as string), structuredClone(n));
  for (const b of options.boards ?? []) folders.draw.set(stem(b.id as string), structuredClone(b));
  const cloud = {
    notes: new Map((options.cloudNotes ?? []).map((n) => [n.id as string, structuredClone(n)])),
    draw: new Map((options.cloudBoards ?? []).map((b) => [b.id as string, structuredClone(b)])),
  };
  const requests: Payload[] = [];
  const store = (name: "notes" | "draw") => ({
    list: async (account: string) => {
      expect(account).toBe(ACCOUNT);
      return [...folders[name].values()].map((r) => {
        const out = structuredClone(r);
        for (const k of HEAVY[name]) delete out[k];
        return out;
      });
    },
    read: async (_a: string, id: string) => structuredClone(folders[name].get(stem(id)) ?? null),
    write: async (_a: string, r: StoredRecord, expected?: number | null) => {
      // as the core: a write onto a revision that is no longer the stored one is refused
      const stored = folders[name].get(stem(r.id as string));
      const revision = typeof stored?.revision === "number" ? stored.revision : 0;
      if (expected != null && expected !== revision) throw `record_conflict: the record is at revision ${revision}, not ${expected}`;
      folders[name].set(stem(r.id as string), structuredClone(r));
      return true;
    },
    remove: async (_a: string, id: string) => folders[name].delete(stem(id)),
  });
  const api = (name: "notes" | "draw", id: string | undefined, p: Payload) => {
    requests.push(p);
    const refusal = options.refuse?.(p);
    const status = (code: number, text: string) => (name === "notes" ? `${text} (HTTP ${code})` : `HTTP ${code}: ${text} (HTTP ${code})`);
    if (refusal) throw status(500, refusal);
    const records = cloud[name];
    if (!id) return (options.listAnswer ?? ((items) => ({ items })))([...records.values()].map((r) => structuredClone(r)));
    if (p.method === "DELETE") {
      if (!records.delete(id)) throw status(404, "Not found");
      return name === "notes" ? { message: "" } : {};
    }
    if (p.method === "PUT") {
      records.set(id, { ...(p.body as StoredRecord), id });
      return records.get(id);
    }
    throw status(405, "method not allowed");
  };
  const n = store("notes");
  const d = store("draw");
  window.velquinDesktop = {
    notesStoreList: n.list,
    notesStoreRead: n.read,
    notesStoreWrite: n.write,
    notesStoreRemove: n.remove,
    drawStoreList: d.list,
    drawStoreRead: d.read,
    drawStoreWrite: d.write,
    drawStoreRemove: d.remove,
    getNotes: async (p: Payload) => api("notes", p.noteId as string | undefined, p),
    requestDraw: async (p: Payload) => {
      const [first, id, ...rest] = String(p.path).split("/").filter(Boolean);
      if (first !== "drawings" || rest.length) throw "Unsupported Draw API path";
      return api("draw", id, p);
    },
  };
  return {
    requests,
    note: (id: string) => folders.notes.get(stem(id)) ?? null,
    board: (id: string) => folders.draw.get(stem(id)) ?? null,
    cloud,
  };
}

afterEach(() => {
  delete (window as { velquinDesktop?: unknown }).velquinDesktop;
});

const synced = (r: StoredRecord) => ({ ...r, syncedRevision: r.revision, syncedAt: 1 });

describe("the pull decision for one remote record", () => {
  const shape: SyncShape = { conflictKey: "conflictContent", isDeletion: (r) => r.purge === true };
  it.each<[string, StoredRecord | undefined, StoredRecord, string]>([
    ["a record unknown here is taken", undefined, { id: "a", revision: 1 }, "take"],
    ["a clean record is replaced by a newer remote one", synced({ id: "a", revision: 2 }), { id: "a", revision: 3 }, "take"],
    ["a clean record stays when the remote one is not newer", synced({ id: "a", revision: 2 }), { id: "a", revision: 2 }, "keep"],
    ["a clean record stays over an older remote one", synced({ id: "a", revision: 5 }), { id: "a", revision: 4 }, "keep"],
    ["a local change over an unchanged remote record is kept for the push", { ...synced({ id: "a", revision: 2 }), revision: 3 }, { id: "a", revision: 2 }, "keep"],
    ["changes on both sides are a conflict", { ...synced({ id: "a", revision: 2 }), revision: 3 }, { id: "a", revision: 3 }, "conflict"],
    ["a record never synchronised meeting a remote one is a conflict", { id: "a", revision: 1 }, { id: "a", revision: 1 }, "conflict"],
    ["a record waiting for deletion is deleted, whatever the remote did", { ...synced({ id: "a", revision: 2 }), revision: 3, purge: true }, { id: "a", revision: 9 }, "keep"],
  ])("%s", (_name, local, remote, step) => {
    expect(pullStep(local, remote, shape)).toBe(step);
  });

  it.each<[string, unknown, string[]]>([
    ["a bare list", [{ id: "a" }, { id: "b" }], ["a", "b"]],
    ["items", { items: [{ id: "a" }] }, ["a"]],
    ["notes", { notes: [{ id: "a" }] }, ["a"]],
    ["drawings", { drawings: [{ id: "a" }] }, ["a"]],
    ["data", { data: [{ id: "a" }] }, ["a"]],
    ["entries without a text id are left out", [{ id: 7 }, "x", null, { id: "a" }], ["a"]],
    ["an answer with no list", { message: "" }, []],
  ])("reads the remote list from %s", (_name, answer, ids) => {
    expect(remoteList(answer).map((r) => r.id)).toEqual(ids);
  });
});

describe("syncing notes", () => {
  const note = (id: string, revision: number, content: string, more: StoredRecord = {}) => ({ id, title: id.toUpperCase(), content, revision, ...more });

  it.each<[string, Parameters<typeof fakeCore>[0], Record<string, StoredRecord | null>, Record<string, StoredRecord | undefined>]>([
    [
      "takes a remote note unknown here as synchronised",
      { cloudNotes: [note("a", 2, "из облака")] },
      { a: { ...note("a", 2, "из облака"), syncedRevision: 2, syncedAt: NOW } },
      { a: note("a", 2, "из облака") },
    ],
    [
      "replaces a clean note by a newer remote one, keeping an open conflict copy",
      { notes: [{ ...synced(note("a", 1, "старое")), conflictContent: { content: "раньше" } }], cloudNotes: [note("a", 3, "новое")] },
      { a: { ...note("a", 3, "новое"), syncedRevision: 3, syncedAt: NOW, conflictContent: { content: "раньше" } } },
      { a: note("a", 3, "новое") },
    ],
    [
      "sees a push whose answer was lost as no conflict",
      { notes: [{ ...synced(note("a", 2, "x")), revision: 3, content: "y" }], cloudNotes: [note("a", 3, "y")] },
      { a: { ...note("a", 3, "y"), syncedRevision: 3, syncedAt: NOW } },
      { a: note("a", 3, "y") },
    ],
    [
      "pushes a new local note without its local-only members",
      { notes: [note("a", 1, "новая")] },
      { a: { ...note("a", 1, "новая"), syncedRevision: 1, syncedAt: NOW } },
      { a: note("a", 1, "новая") },
    ],
    [
      "deletes a purged note remotely, then here",
      { notes: [{ ...synced(note("a", 3, "x")), revision: 4, purge: true }], cloudNotes: [note("a", 3, "x")] },
      { a: null },
      { a: undefined },
    ],
    [
      "counts a purged note the cloud no longer has (404) as gone",
      { notes: [{ ...synced(note("a", 3, "x")), revision: 4, purge: true }] },
      { a: null },
      { a: undefined },
    ],
    [
      "never deletes a local note missing from the remote list",
      { notes: [synced(note("a", 2, "только здесь"))], cloudNotes: [] },
      { a: synced(note("a", 2, "только здесь")) },
      { a: undefined },
    ],
  ])("%s", async (_name, setup, local, remote) => {
    const core = fakeCore(setup);
    await syncNotes(ACCOUNT, AUTH, now);
    for (const [id, want] of Object.entries(local)) expect(core.note(id)).toEqual(want);
    for (const [id, want] of Object.entries(remote)) expect(core.cloud.notes.get(id)).toEqual(want);
    for (const p of core.requests) expect(p).toMatchObject({ provider: "velquin", token: AUTH.token });
  });

  it("keeps both sides of a conflict: the local note wins remotely, the remote one becomes a copy that goes up next time", async () => {
    const core = fakeCore({ notes: [{ ...synced(note("a", 2, "базовое")), revision: 3, content: "моё" }], cloudNotes: [{ ...note("a", 4, "их"), title: "План" }] });
    const copies = await syncNotes(ACCOUNT, AUTH, now);
    expect(core.note("a")).toEqual({ ...note("a", 5, "моё"), syncedRevision: 5, syncedAt: NOW });
    expect(core.cloud.notes.get("a")).toEqual(note("a", 5, "моё"));
    expect(copies).toHaveLength(1);
    const copy = core.note(copies[0].id as string);
    expect(copy).toMatchObject({ content: "их", title: "План (версия с сервера)", conflictOf: "a" });
    expect(copy).not.toHaveProperty("revision");
    expect(copy).not.toHaveProperty("syncedAt");
    expect(await syncNotes(ACCOUNT, AUTH, now)).toEqual([]);
    expect(core.cloud.notes.get(copies[0].id as string)).toMatchObject({ content: "их", conflictOf: "a" });
    expect(core.cloud.notes.get("a")).toEqual(note("a", 5, "моё"));
  });

  it("goes on past a failing note and ends with that note's error, which stays unsynchronised", async () => {
    const core = fakeCore({
      notes: [note("a", 1, "a"), note("b", 1, "b"), note("c", 1, "c")],
      refuse: (p) => (p.noteId === "b" && p.method === "PUT" ? "Хранилище занято" : null),
    });
    await expect(syncNotes(ACCOUNT, AUTH, now)).rejects.toThrow("Хранилище занято (HTTP 500)");
    expect([...core.cloud.notes.keys()].sort()).toEqual(["a", "c"]);
    expect(core.note("b")).toEqual(note("b", 1, "b"));
    expect(core.note("c")).toMatchObject({ syncedRevision: 1, syncedAt: NOW });
  });

  it("pushes nothing when the remote list cannot be read", async () => {
    const core = fakeCore({ notes: [note("a", 1, "a")], refuse: (p) => (p.method === "GET" ? "Сервис недоступен" : null) });
    await expect(syncNotes(ACCOUNT, AUTH, now)).rejects.toThrow("Сервис недоступен (HTTP 500)");
    expect(core.requests).toHaveLength(1);
    expect(core.note("a")).toEqual(note("a", 1, "a"));
  });

  it("holds back a conflicting note whose remote version could not be kept aside", async () => {
    const core = fakeCore({ notes: [{ ...synced(note("a", 1, "base")), revision: 2, content: "моё" }], cloudNotes: [note("a", 5, "их")] });
    const write = window.velquinDesktop!.notesStoreWrite;
    window.velquinDesktop!.notesStoreWrite = async () => Promise.reject("disk full");
    await expect(syncNotes(ACCOUNT, AUTH, now)).rejects.toThrow("disk full");
    window.velquinDesktop!.notesStoreWrite = write;
    expect(core.requests.map((p) => p.method)).toEqual(["GET"]);
    expect(core.cloud.notes.get("a")).toEqual(note("a", 5, "их"));
  });

  it.each<[string, Parameters<typeof fakeCore>[0]]>([
    ["a local id that would address another path", { notes: [note("../x", 1, "x")] }],
    ["a remote id that lands in another note's file", { notes: [synced(note("a_b", 1, "моя"))], cloudNotes: [note("a.b", 2, "их")] }],
  ])("refuses %s and touches nothing with it", async (_name, setup) => {
    const core = fakeCore(setup);
    await expect(syncNotes(ACCOUNT, AUTH, now)).rejects.toThrow(BAD_ID);
    expect(core.requests.map((p) => p.method)).toEqual(["GET"]);
    if (setup?.cloudNotes) expect(core.note("a_b")).toEqual(synced(note("a_b", 1, "моя")));
  });

  it("does nothing signed out", async () => {
    const core = fakeCore({ notes: [note("a", 1, "a")] });
    await syncNotes(ACCOUNT, null, now);
    await syncNotes(ACCOUNT, { token: undefined }, now);
    expect(core.requests).toEqual([]);
  });
});

describe("syncing boards", () => {
  const board = (id: string, revision: number, more: StoredRecord = {}) => ({ id, name: id, elements: [{ id: "e" }], appState: {}, revision, ...more });

  it("deletes a deleted board remotely and here, 404 counting as gone, and pushes the others by path", async () => {
    const core = fakeCore({
      boards: [
        { ...synced(board("gone", 2)), revision: 3, deleted: true },
        { ...synced(board("missing", 2)), revision: 3, deleted: true },
        board("new", 1),
      ],
      cloudBoards: [board("gone", 2)],
    });
    await syncBoards(ACCOUNT, AUTH, now);
    expect(core.board("gone")).toBeNull();
    expect(core.board("missing")).toBeNull();
    expect([...core.cloud.draw.keys()]).toEqual(["new"]);
    expect(core.requests.map((p) => `${p.method} ${p.path}`).sort()).toEqual(
      ["DELETE drawings/gone", "DELETE drawings/missing", "GET drawings", "PUT drawings/new"],
    );
    expect(core.cloud.draw.get("new")).toEqual(board("new", 1));
  });

  it("keeps the remote scene of a conflicting board as a board of its own", async () => {
    const core = fakeCore({
      boards: [{ ...synced(board("b", 1)), revision: 2, elements: ["моё"] }],
      cloudBoards: [{ ...board("b", 3), elements: ["их"] }],
    });
    const [copy] = await syncBoards(ACCOUNT, AUTH, now);
    expect(core.board("b")).toMatchObject({ elements: ["моё"], revision: 4, syncedRevision: 4 });
    expect(core.board("b")).not.toHaveProperty("conflictScene");
    expect(core.board(copy.id as string)).toMatchObject({ elements: ["их"], name: "b (версия с сервера)", conflictOf: "b" });
    expect(core.cloud.draw.get("b")).toEqual({ ...board("b", 4), elements: ["моё"] });
  });

  it("reports a board that cannot be deleted remotely and keeps it", async () => {
    const core = fakeCore({
      boards: [{ ...synced(board("b", 1)), revision: 2, deleted: true }],
      cloudBoards: [board("b", 1)],
      refuse: (p) => (p.method === "DELETE" ? "Не удалось выполнить запрос Velquin Draw" : null),
    });
    await expect(syncBoards(ACCOUNT, AUTH, now)).rejects.toThrow("HTTP 500: Не удалось выполнить запрос Velquin Draw (HTTP 500)");
    expect(core.board("b")).toMatchObject({ deleted: true });
  });
});

describe("store actions", () => {
  const syncedNote = { id: "s", title: "S", content: "c", revision: 3, syncedRevision: 3, syncedAt: 1 };

  it("lists notes without their content and without notes waiting to be purged", async () => {
    fakeCore({ notes: [{ id: "a", title: "A", content: "x" }, { id: "p", purge: true }] });
    expect(await listNotes(ACCOUNT)).toEqual([{ id: "a", title: "A" }]);
  });

  it("changes a note's fields with the next revision, removing fields given as undefined", async () => {
    const core = fakeCore({ notes: [{ ...syncedNote, isDeleted: true, deletedAt: 5 }] });
    await changeNote(ACCOUNT, "s", { isDeleted: undefined, deletedAt: undefined, pinned: true });
    expect(core.note("s")).toEqual({ ...syncedNote, pinned: true, revision: 4 });
  });

  it("two changes of one note at once (two tabs, or an edit beside the sync) keep both: the later one is decided again", async () => {
    const core = fakeCore({ notes: [syncedNote] });
    await Promise.all([changeNote(ACCOUNT, "s", { title: "new title" }), changeNote(ACCOUNT, "s", { content: "new text" })]);
    expect(core.note("s")).toEqual({ ...syncedNote, title: "new title", content: "new text", revision: 5 });
  });

  it.each<[string, StoredRecord, StoredRecord | null]>([
    ["removes a note never synchronised at once", { id: "n", revision: 2, content: "c" }, null],
    ["flags a synchronised note for the sync with the next revision", syncedNote, { ...syncedNote, purge: true, revision: 4 }],
  ])("purge %s", async (_name, record, after) => {
    const core = fakeCore({ notes: [record] });
    await purgeNote(ACCOUNT, record.id as string);
    expect(core.note(record.id as string)).toEqual(after);
    expect(await listNotes(ACCOUNT)).toEqual([]);
  });

  it("moves a board into and out of the trash, coming out as changed", async () => {
    const core = fakeCore({ boards: [{ id: "b", name: "B", elements: [1], updatedAt: 1 }] });
    await moveBoardToTrash(ACCOUNT, "b", true, 10);
    expect(core.board("b")).toEqual({ id: "b", name: "B", elements: [1], updatedAt: 1, trashed: true, trashedAt: 10, revision: 1 });
    await moveBoardToTrash(ACCOUNT, "b", false, 20);
    expect(core.board("b")).toEqual({ id: "b", name: "B", elements: [1], updatedAt: 20, revision: 2 });
    expect(await listBoards(ACCOUNT)).toEqual([{ id: "b", name: "B", updatedAt: 20, revision: 2 }]);
  });

  it("refuses to take a deleted board out of the trash", async () => {
    const core = fakeCore({ boards: [{ id: "b", trashed: true, deleted: true, syncedAt: 1 }] });
    await expect(moveBoardToTrash(ACCOUNT, "b", false)).rejects.toThrow("Доска удалена");
    expect(core.board("b")).toEqual({ id: "b", trashed: true, deleted: true, syncedAt: 1 });
  });

  it.each<[string, StoredRecord, StoredRecord | null]>([
    ["removes a board never synchronised at once", { id: "b", revision: 4 }, null],
    ["marks a synchronised board deleted for the sync", { id: "b", revision: 2, syncedRevision: 2, syncedAt: 1 }, { id: "b", revision: 3, syncedRevision: 2, syncedAt: 1, deleted: true }],
  ])("delete %s", async (_name, record, after) => {
    const core = fakeCore({ boards: [record] });
    await deleteBoard(ACCOUNT, "b");
    expect(core.board("b")).toEqual(after);
  });

  it("answers outside the application that it is only available there", async () => {
    expect(await listNotes(ACCOUNT)).toEqual([]);
    await expect(purgeNote(ACCOUNT, "a")).rejects.toThrow("Доступно в приложении Velquin Desktop");
    await expect(syncBoards(ACCOUNT, AUTH)).rejects.toThrow("Доступно в приложении Velquin Desktop");
  });
});

beforeEach(() => localStorage.clear());
