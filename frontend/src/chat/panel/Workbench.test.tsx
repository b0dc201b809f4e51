import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { installBridge } from "../../bridge/bridge";
import { Workbench } from "./Workbench";
import { __testing } from "../../layout/layoutStore";
import { Markdown } from "../messages/Markdown";
import { openWorkbench } from "../artifacts/artifacts";

let root: Root | null = null;
let container: HTMLElement | null = null;
let calls: [string, Record<string, unknown>][] = [];
let localUrl: string | null = null;
let changes: unknown = null;
let fileDiff: unknown = null;

async function mount(node: React.ReactNode) {
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
  await act(async () => root!.render(node));
}

beforeEach(() => {
  localStorage.clear();
  __testing.forget();
  calls = [];
  localUrl = null;
  changes = null;
  fileDiff = null;
  delete (window as { velquinDesktop?: unknown }).velquinDesktop;
  installBridge({
    invoke: async (cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args ?? {}]);
      if (cmd === "project_list_dir") return [{ name: "a.txt", path: "a.txt", dir: false, size: 1 }];
      if (cmd === "project_changes") return changes ?? { repository: true, files: [] };
      if (cmd === "project_file_diff") return fileDiff;
      if (cmd === "browser_local_url" && localUrl) return localUrl;
      if (cmd.startsWith("browser_")) throw new Error(`not_built: ${cmd}`);
      if (cmd === "project_read_file") return { content: "hello", size: 5, modified: 1, truncated: false, binary: false, sha256: "s" };
      if (cmd === "notes_store_list") return [{ id: "n1", title: "Планы" }, { id: "n2", title: "Стёрта", purge: true }, { id: "n3", title: "Пропала" }];
      if (cmd === "notes_store_read") return args?.id === "n1" ? { id: "n1", title: "Планы", content: "<p>Первый</p><p>Второй</p>" } : null;
      if (cmd === "draw_store_read") throw new Error("disk is gone");
      return null;
    },
    listen: async () => () => undefined,
  } as never);
});

afterEach(() => {
  act(() => root?.unmount());
  container?.remove();
  root = null;
});

// a terminal's session opens once its screen has loaded
const terminalOpened = (times = 1) =>
  vi.waitFor(
    async () => {
      await act(async () => undefined);
      expect(calls.filter(([cmd]) => cmd === "terminal_open")).toHaveLength(times);
    },
    // the emulator's first load is transformed on demand, slowly on a busy machine
    { timeout: 15_000 },
  );

const click = async (el: Element | null | undefined) => {
  expect(el).toBeTruthy();
  await act(async () => (el as HTMLElement).click());
};

describe("workbench", () => {
  it("keeps one files tab per project and opens a file from it", async () => {
    await mount(<Workbench account="acc" chatId="c1" projectPath="/p" visible><div>chat</div></Workbench>);
    await click(container!.querySelector("[data-testid=open-files]"));
    await click(container!.querySelector("[data-testid=open-files]"));
    expect(container!.querySelectorAll("[data-testid=tab-files]")).toHaveLength(1);
    await act(async () => undefined);
    const entry = Array.from(container!.querySelectorAll("[data-testid=files-list] button")).find((b) => b.textContent === "a.txt");
    await click(entry);
    await act(async () => undefined);
    expect(container!.querySelector("[data-testid=tab-file]")).toBeTruthy();
    expect(calls.some(([cmd, a]) => cmd === "project_read_file" && a.relative === "a.txt")).toBe(true);
    // outside macOS the save key is named as this keyboard has it
    expect(container!.querySelector("[data-testid=viewer-save]")?.textContent).toBe("Сохранить (Ctrl+S)");
  });

  it("colours a changed file's diff by line, the file headers apart from its lines", async () => {
    changes = { repository: true, files: [{ path: "a.txt", status: "M", additions: 1, deletions: 1 }] };
    fileDiff = { diff: "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,2 @@\n keep\n-old\n+new\n" };
    await mount(<Workbench account="acc" chatId="c1" projectPath="/p" visible><div>chat</div></Workbench>);
    await click(Array.from(container!.querySelectorAll(".workbench-toggles button")).find((b) => b.textContent === "Изменения"));
    await act(async () => undefined);
    await click(Array.from(container!.querySelectorAll(".tab-changes .file-list button")).find((b) => b.textContent?.includes("a.txt")));
    await act(async () => undefined);
    const shown = Array.from(container!.querySelectorAll(".git-diff > span")).map((l) => [l.className, l.textContent]);
    expect(shown).toEqual([
      ["diff-head", "diff --git a/a.txt b/a.txt\n"],
      ["diff-head", "--- a/a.txt\n"],
      ["diff-head", "+++ b/a.txt\n"],
      ["diff-hunk", "@@ -1,2 +1,2 @@\n"],
      ["diff-context", " keep\n"],
      ["diff-removed", "-old\n"],
      ["diff-added", "+new\n"],
    ]);
  });

  it("asks before closing a terminal", async () => {
    await mount(<Workbench account="acc" chatId="c2" projectPath="/p" visible><div>chat</div></Workbench>);
    await click(container!.querySelector("[data-testid=toggle-bottom]"));
    await terminalOpened();
    await click(container!.querySelector("[data-testid=tab-terminal] .tab-close"));
    expect(container!.querySelector("[role=dialog]")?.textContent).toContain("Закрыть терминал?");
    await click(Array.from(container!.querySelectorAll("[role=dialog] button")).find((b) => b.textContent === "Закрыть вкладку"));
    expect(container!.querySelector("[data-testid=tab-terminal]")).toBeNull();
    expect(calls.some(([cmd]) => cmd === "terminal_close")).toBe(true);
  });

  it("closes the bottom panel's add menu on Escape and on a press outside it, not on one inside", async () => {
    await mount(<Workbench account="acc" chatId="c9" projectPath="/p" visible><div>chat</div></Workbench>);
    await click(container!.querySelector("[data-testid=toggle-bottom]"));
    const menu = () => container!.querySelector("[data-testid=bottom-panel] [role=menu]");
    const press = (target: EventTarget, event: Event) => act(async () => void target.dispatchEvent(event));
    for (const close of [
      () => press(document, new KeyboardEvent("keydown", { key: "Escape", bubbles: true })),
      () => press(container!.querySelector("[data-testid=chat-area], .workbench-chat") ?? document.body, new MouseEvent("pointerdown", { bubbles: true })),
    ]) {
      await click(container!.querySelector("[data-testid=bottom-add]"));
      expect(menu()).toBeTruthy();
      await press(menu()!, new MouseEvent("pointerdown", { bubbles: true }));
      expect(menu()).toBeTruthy();
      await close();
      expect(menu()).toBeNull();
    }
  });

  it("opens a file sent from an artifact card and shows the browser's own error", async () => {
    await mount(<Workbench account="acc" chatId="c3" projectPath="/p" visible><div>chat</div></Workbench>);
    await act(async () => openWorkbench({ kind: "file", path: "docs/r.md", projectPath: "/w" }));
    expect(container!.querySelector("[data-testid=tab-file]")?.textContent).toContain("r.md");
    await act(async () => openWorkbench({ kind: "browser", url: "https://example.org" }));
    await act(async () => undefined);
    expect(container!.querySelector("[data-testid=browser-error]")?.textContent).toContain("not_built");
  });
});

describe("an HTML file of a project", () => {
  const openButton = () => Array.from(container!.querySelectorAll("[data-testid=side-panel] button")).find((b) => b.textContent === "Открыть в браузере панели");

  it("opens in a browser tab at the address of the core's page server", async () => {
    localUrl = "http://127.0.0.1:4100/site/index.html";
    await mount(<Workbench account="acc" chatId="c6" projectPath="/p" visible><div>chat</div></Workbench>);
    await act(async () => openWorkbench({ kind: "file", path: "site/index.html", projectPath: "/w/" }));
    await act(async () => undefined);
    await click(openButton());
    await act(async () => undefined);
    expect(calls.find(([cmd]) => cmd === "browser_local_url")?.[1]).toEqual({ path: "/w/site/index.html" });
    expect(container!.querySelectorAll("[data-testid=tab-browser]")).toHaveLength(1);
  });

  it("shows the core's own refusal and stays on the file", async () => {
    await mount(<Workbench account="acc" chatId="c7" projectPath="/p" visible><div>chat</div></Workbench>);
    await act(async () => openWorkbench({ kind: "file", path: "index.htm", projectPath: "/w" }));
    await act(async () => undefined);
    await click(openButton());
    await act(async () => undefined);
    expect(container!.querySelector("[data-testid=document-viewer] [role=alert]")?.textContent).toContain("not_built: browser_local_url");
    expect(container!.querySelector("[data-testid=tab-browser]")).toBeNull();
  });

  it("is offered only for HTML files", async () => {
    await mount(<Workbench account="acc" chatId="c8" projectPath="/p" visible><div>chat</div></Workbench>);
    await act(async () => openWorkbench({ kind: "file", path: "notes.md", projectPath: "/w" }));
    await act(async () => undefined);
    expect(openButton()).toBeUndefined();
  });
});

describe("notes and drawings tabs", () => {
  const pane = (detail: Record<string, unknown>) => window.dispatchEvent(new CustomEvent("velquin:open-side-pane", { detail }));
  const listButton = (title: string) =>
    Array.from(container!.querySelectorAll("[data-testid=notes-list] li button")).find((b) => b.textContent === title);

  it("lists the account's notes, opens one once, and says when one is gone", async () => {
    await mount(<Workbench account="acc" chatId="c4" projectPath={null} visible><div>chat</div></Workbench>);
    await act(async () => pane({ kind: "notes" }));
    await act(async () => undefined);
    expect(calls.find(([cmd]) => cmd === "notes_store_list")?.[1]).toEqual({ account: "acc" });
    expect(Array.from(container!.querySelectorAll("[data-testid=notes-list] li button")).map((b) => b.textContent)).toEqual(["Планы", "Пропала"]);
    await click(listButton("Планы"));
    await act(async () => undefined);
    expect(container!.querySelector("[data-testid=note-view] .note-text")?.textContent).toBe("Первый\nВторой");
    await click(container!.querySelector("[data-testid=tab-notes]"));
    await click(listButton("Планы"));
    expect(container!.querySelectorAll("[data-testid=tab-note]")).toHaveLength(1);
    await click(container!.querySelector("[data-testid=tab-notes]"));
    await click(listButton("Пропала"));
    await act(async () => undefined);
    expect(container!.querySelectorAll("[data-testid=tab-note]")).toHaveLength(2);
    expect(container!.querySelector(".tab-body:not([hidden]) [role=status]")?.textContent).toBe("Материал удалён или недоступен в этом аккаунте.");
  });

  it("shows a store failure inside the board tab and keeps it open", async () => {
    await mount(<Workbench account="acc" chatId="c5" projectPath={null} visible><div>chat</div></Workbench>);
    await act(async () => pane({ kind: "board", params: { boardId: "b1", title: "Схема" } }));
    await act(async () => undefined);
    expect(container!.querySelector("[data-testid=tab-board]")?.textContent).toContain("Схема");
    expect(container!.querySelector(".tab-body:not([hidden]) [role=alert]")?.textContent).toContain("disk is gone");
  });
});

describe("streaming Markdown", () => {
  it("renders at most once per animation frame", async () => {
    const frames: FrameRequestCallback[] = [];
    vi.spyOn(window, "requestAnimationFrame").mockImplementation((cb) => (frames.push(cb), frames.length));
    await mount(<Markdown text="a" streaming />);
    for (const t of ["a b", "a b c", "a b c d"]) await act(async () => root!.render(<Markdown text={t} streaming />));
    expect(frames.length).toBe(1);
    await act(async () => frames[0](0));
    expect(container!.textContent).toBe("a b c d\n");
    vi.restoreAllMocks();
  });
});

describe("the frame across chats and closes", () => {
  it("keeps another chat's terminal running while that chat exists, and ends it once the chat is gone", async () => {
    const frame = (chatId: string, chatIds: string[]) => (
      <Workbench account="acc" chatId={chatId} projectPath="/p" visible chatIds={chatIds}>
        <div>chat</div>
      </Workbench>
    );
    await mount(frame("k1", ["k1", "k2"]));
    await click(container!.querySelector("[data-testid=toggle-bottom]"));
    await terminalOpened();
    await act(async () => root!.render(frame("k2", ["k1", "k2"])));
    expect(container!.querySelector("[data-testid=bottom-panel]")).toBeNull();
    expect(calls.some(([cmd]) => cmd === "terminal_close")).toBe(false);
    await act(async () => root!.render(frame("k1", ["k1", "k2"])));
    expect(container!.querySelector("[data-testid=bottom-panel] [data-testid=tab-terminal]")).toBeTruthy();
    expect(calls.filter(([cmd]) => cmd === "terminal_open")).toHaveLength(1);
    await act(async () => root!.render(frame("k2", ["k2"])));
    await act(async () => undefined);
    expect(calls.some(([cmd]) => cmd === "terminal_close")).toBe(true);
  });

  it("keeps a tab whose before-close action refuses, and says why", async () => {
    const { TAB_CONTENT } = await import("./tabs");
    const saved = TAB_CONTENT.newtab;
    let answer: boolean | Error = false;
    TAB_CONTENT.newtab = ({ tab, ctx }) => {
      ctx.registerBeforeClose?.(tab.id, async () => {
        if (answer instanceof Error) throw answer;
        return answer;
      });
      return <div>editor</div>;
    };
    try {
      await mount(<Workbench account="acc" chatId="k3" projectPath="/p" visible><div>chat</div></Workbench>);
      await act(async () => window.dispatchEvent(new CustomEvent("velquin:open-side-pane", { detail: { kind: "newtab" } })));
      for (const refusal of [false, new Error("disk full")]) {
        answer = refusal;
        await click(container!.querySelector("[data-testid=tab-newtab] .tab-close"));
        expect(container!.querySelector("[data-testid=tab-newtab]")).toBeTruthy();
        expect(container!.querySelector(".workbench-notice")?.textContent).toContain("Не удалось сохранить материал. Вкладка оставлена открытой.");
      }
      answer = true;
      await click(container!.querySelector("[data-testid=tab-newtab] .tab-close"));
      expect(container!.querySelector("[data-testid=tab-newtab]")).toBeNull();
    } finally {
      TAB_CONTENT.newtab = saved;
    }
  });

  it("opens a link to the account's note as its tab, and says so when the note is gone", async () => {
    const notices: string[] = [];
    await mount(<Workbench account="acc" chatId="k4" projectPath={null} visible onNotice={(t, m) => notices.push(`${t}: ${m}`)}><div>chat</div></Workbench>);
    await act(async () => openWorkbench({ kind: "browser", url: "velquin://note/n1" }));
    await act(async () => undefined);
    expect(container!.querySelector("[data-testid=tab-note]")?.textContent).toContain("Планы");
    expect(container!.querySelector("[data-testid=tab-browser]")).toBeNull();
    await act(async () => openWorkbench({ kind: "browser", url: "velquin://note/n9" }));
    await act(async () => undefined);
    expect(notices).toEqual(["Не удалось открыть материал: Материал удалён или недоступен в этом аккаунте."]);
  });

  it("lists the chat's sources apart from the pages a search found, each opening where it belongs", async () => {
    const sources = [
      { title: "Отчёт", ref: "/p/docs/r.md", kind: "file" },
      { title: "Найдено", ref: "https://found.example", kind: "web", found: true },
    ];
    await mount(<Workbench account="acc" chatId="k5" projectPath="/p" visible sources={sources}><div>chat</div></Workbench>);
    await act(async () => window.dispatchEvent(new CustomEvent("velquin:open-side-pane", { detail: { kind: "sources" } })));
    const tab = container!.querySelector("[data-testid=sources-tab]")!;
    expect(Array.from(tab.querySelectorAll(".viewer-name")).map((e) => e.textContent)).toEqual(["Все источники чата", "Найденные страницы"]);
    await click(Array.from(tab.querySelectorAll("button")).find((b) => b.textContent === "Отчёт"));
    expect(container!.querySelector("[data-testid=tab-file]")?.textContent).toContain("r.md");
  });
});
