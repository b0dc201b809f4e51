import { beforeEach, describe, expect, it } from "vitest";
import {
  bottomMenu, closeQuestion, cycleTab, defaultLayout, dragHeight, dragWidth, layoutKey, normaliseLayout,
  materialLink, openMaterial, openTab, removeTab, shortcutText, sourceTarget, tabByNumber, tabTitle, toggleBottom, updateParams,
  type Layout, type TabKind,
} from "./layout";
import { __testing, readLayout, writeLayout } from "./layoutStore";

let n = 0;
const newId = (kind: TabKind) => `${kind}-${++n}`;

beforeEach(() => {
  n = 0;
  localStorage.clear();
  __testing.forget();
});

describe("layout record", () => {
  it.each([
    ["side open without tabs reads closed", { sideOpen: true, expanded: true, sideTabs: [] }, { sideOpen: false, expanded: false }],
    ["narrow width clamps to 320", { sideWidth: 200 }, { sideWidth: 320 }],
    ["huge width clamps to 2400", { sideWidth: 99999 }, { sideWidth: 2400 }],
    ["non-number sizes take defaults", { sideWidth: "wide", bottomHeight: null }, { sideWidth: 560, bottomHeight: 260 }],
    ["low height clamps to 140", { bottomHeight: 10 }, { bottomHeight: 140 }],
    ["bottom open without tabs reads closed", { bottomOpen: true }, { bottomOpen: false }],
    ["expanded needs side open", { expanded: true, sideTabs: [{ id: "a", kind: "files", params: {} }] }, { expanded: false }],
    [
      "bad tabs dropped and active falls back to the first",
      { sideOpen: true, sideActive: "gone", sideTabs: [{ id: "a", kind: "files" }, { id: "a", kind: "tests" }, { id: 3, kind: "files" }, { id: "b", kind: "nope" }, { id: "c", kind: "terminal" }] },
      { sideOpen: true, sideActive: "a" },
    ],
  ] as [string, unknown, Partial<Layout>][])("%s", (_name, stored, expected) => {
    expect(normaliseLayout(stored)).toMatchObject(expected);
  });

  it("keeps only known, unique tabs", () => {
    const l = normaliseLayout({ sideTabs: [{ id: "a", kind: "files" }, { id: "a", kind: "tests" }, { id: "c", kind: "terminal" }] });
    expect(l.sideTabs.map((t) => t.id)).toEqual(["a", "c"]);
  });

  it("names the key by account and chat", () => {
    expect(layoutKey("a@b", "chat/1")).toBe("velquin-desktop.workbench.v2.a%40b/chat%2F1");
    expect(layoutKey(null, null)).toBe("velquin-desktop.workbench.v2.local/draft");
  });

  it("round-trips through storage and survives garbage", () => {
    const opened = openTab(defaultLayout(), "files", { projectPath: "/p", newId });
    writeLayout("acc", "c1", opened);
    __testing.forget();
    expect(readLayout("acc", "c1")).toEqual(opened);
    localStorage.setItem(layoutKey("acc", "c2"), "{not json");
    __testing.forget();
    expect(readLayout("acc", "c2")).toEqual(defaultLayout());
  });

  it("moves the old global layout once, to its first owner", () => {
    localStorage.setItem("velquin-desktop.workbench.layout", JSON.stringify({ sideOpen: true, sideTabs: [{ id: "t", kind: "terminal", params: {} }] }));
    expect(readLayout("acc", "c1").sideTabs.map((t) => t.id)).toEqual(["t"]);
    expect(localStorage.getItem("velquin-desktop.workbench.layout.owner")).toBe(layoutKey("acc", "c1"));
    expect(readLayout("acc", "c2").sideTabs).toEqual([]);
  });
});

describe("opening and closing tabs", () => {
  it("keeps one files tab per project folder", () => {
    let l = openTab(defaultLayout(), "files", { projectPath: "/a", newId });
    l = openTab(l, "files", { projectPath: "/a", newId });
    expect(l.sideTabs).toHaveLength(1);
    l = openTab(l, "files", { projectPath: "/b", newId });
    expect(l.sideTabs.map((t) => t.params.projectPath)).toEqual(["/a", "/b"]);
    expect(l.sideActive).toBe(l.sideTabs[1].id);
    expect(l.sideOpen).toBe(true);
  });

  it("adds terminals but reuses one when asked", () => {
    let l = openTab(defaultLayout(), "terminal", { newId });
    l = openTab(l, "terminal", { newId });
    expect(l.sideTabs).toHaveLength(2);
    l = openTab(l, "terminal", { reuse: true, newId });
    expect(l.sideTabs).toHaveLength(2);
  });

  it("closing the active middle tab of three selects the new middle one", () => {
    let l = defaultLayout();
    for (const k of ["terminal", "browser", "newtab"] as TabKind[]) l = openTab(l, k, { newId });
    const [a, b, c] = l.sideTabs.map((t) => t.id);
    l = removeTab({ ...l, sideActive: b }, b);
    expect(l.sideTabs.map((t) => t.id)).toEqual([a, c]);
    expect(l.sideActive).toBe(c);
  });

  it("closing the last side tab closes and folds the side panel", () => {
    let l = openTab(defaultLayout(), "terminal", { newId });
    l = { ...l, expanded: true };
    l = removeTab(l, l.sideTabs[0].id);
    expect(l).toMatchObject({ sideOpen: false, expanded: false, sideActive: null });
  });

  it("deduplicates materials and replaces a new-tab page in place", () => {
    let l = openTab(defaultLayout(), "newtab", { newId });
    const blank = l.sideTabs[0].id;
    l = openMaterial(l, "file", { projectPath: "/p", path: "a.ts" }, { replaceId: blank, newId });
    expect(l.sideTabs.map((t) => t.kind)).toEqual(["file"]);
    l = openMaterial(l, "file", { projectPath: "/p", path: "a.ts" }, { newId });
    expect(l.sideTabs).toHaveLength(1);
    l = openMaterial(l, "browser", { url: "https://a.example" }, { newId });
    l = openMaterial(l, "browser", { url: "https://a.example" }, { background: true, newId });
    expect(l.sideTabs).toHaveLength(2);
    expect(openMaterial(l, "nonsense", {}, { newId })).toBe(l);
  });

  it("keeps the active tab for a background open", () => {
    let l = openTab(defaultLayout(), "terminal", { newId });
    const first = l.sideActive;
    l = openMaterial(l, "sources", {}, { background: true, newId });
    expect(l.sideActive).toBe(first);
  });

  it("the bottom toggle creates a terminal, then closes", () => {
    let l = toggleBottom(defaultLayout(), { projectPath: "/p", newId });
    expect(l.bottomOpen).toBe(true);
    expect(l.bottomTabs[0]).toMatchObject({ kind: "terminal", params: { projectPath: "/p" } });
    expect(bottomMenu({ ...l, bottomTabs: [...l.bottomTabs, { id: "x", kind: "tests", params: {} }] })).not.toContain("tests");
    l = toggleBottom(l);
    expect(l.bottomOpen).toBe(false);
  });

  it("asks before closing a terminal or an unsaved file", () => {
    expect(closeQuestion({ id: "t", kind: "terminal", params: {} }, false)?.title).toBe("Закрыть терминал?");
    expect(closeQuestion({ id: "f", kind: "file", params: {} }, true)?.title).toBe("Закрыть несохранённый файл?");
    expect(closeQuestion({ id: "f", kind: "file", params: {} }, false)).toBeNull();
  });
});

describe("tab texts, keys and sizes", () => {
  it.each([
    [{ id: "1", kind: "file", params: { path: "src/a.ts" } }, "a.ts"],
    [{ id: "1", kind: "terminal", params: { projectPath: "/home/u/proj" } }, "proj"],
    [{ id: "1", kind: "terminal", params: { projectPath: "/home/u/.local/share/com.velquin.desktop/chat-workspaces/3f2a/9c1b/files" } }, "Терминал"],
    [{ id: "1", kind: "terminal", params: { projectPath: "/home/u/files" } }, "files"],
    [{ id: "1", kind: "browser", title: "Страница", params: {} }, "Страница"],
    [{ id: "1", kind: "tests", params: {} }, "Тесты"],
  ] as const)("title of %j", (tab, title) => {
    expect(tabTitle(tab as never)).toBe(title);
  });

  it.each([
    ["⌃⇧G", false, "Ctrl+Shift+G"],
    ["⌥⌘T", false, "Ctrl+Alt+T"],
    ["⌘P", true, "⌘P"],
  ])("shortcut %s", (s, mac, text) => {
    expect(shortcutText(s, mac)).toBe(text);
  });

  it("drags within the workbench and the area", () => {
    expect(dragWidth(560, -1000, 1600)).toBe(320);
    expect(dragWidth(560, 2000, 1600)).toBe(1280);
    expect(dragHeight(260, 2000, 800)).toBe(600);
    expect(dragHeight(260, -500, 800)).toBe(140);
  });

  it("cycles and numbers tabs", () => {
    let l = defaultLayout();
    for (const k of ["terminal", "browser", "newtab"] as TabKind[]) l = openTab(l, k, { newId });
    const ids = l.sideTabs.map((t) => t.id);
    expect(cycleTab(l, false)).toBe(ids[0]);
    expect(cycleTab(l, true)).toBe(ids[1]);
    expect(tabByNumber(l, 9)).toBe(ids[2]);
    expect(tabByNumber(l, 5)).toBeNull();
  });
});

describe("what a link or a source opens", () => {
  it.each([
    ["velquin://note/n%201", "https://app.example", { kind: "note", id: "n 1" }],
    ["velquin-desktop://board/b7?x=1", "https://app.example", { kind: "board", id: "b7" }],
    ["https://app.example/notes?note=n2", "https://app.example", { kind: "note", id: "n2" }],
    // another site's query names nothing of ours
    ["https://evil.example/?note=n2", "https://app.example", null],
    ["https://app.example.evil/?board=b", "https://app.example", null],
    ["velquin://note/%E0%A4%A", "https://app.example", null],
    ["https://example.org/page", "https://app.example", null],
  ])("%s", (url, origin, expected) => {
    expect(materialLink(url, origin)).toEqual(expected);
  });

  it.each([
    ["a web page", { kind: "web", ref: "https://a.example/x" }, { kind: "browser", params: { url: "https://a.example/x" } }],
    ["a file artifact", { kind: "file", ref: "/p/r.md", path: "r.md", projectPath: "/p" }, { kind: "file", params: { projectPath: "/p", path: "r.md" } }],
    ["an absolute path inside the project", { kind: "file", ref: "/p/src/a.ts" }, { kind: "file", params: { projectPath: "/p", path: "src/a.ts" } }],
    ["a relative project file", { kind: "file", ref: "src/a.ts" }, { kind: "file", params: { projectPath: "/p", path: "src/a.ts" } }],
    ["an absolute path outside", { kind: "file", ref: "/etc/hosts" }, { kind: "source", params: { sourceKind: "file", sourceRef: "/etc/hosts" } }],
    ["an attachment", { kind: "attachment", ref: "att-1", result: true }, { kind: "source", params: { sourceKind: "attachment", sourceRef: "att-1", sourceResult: true } }],
  ])("%s", (_name, source, expected) => {
    expect(sourceTarget(source, "/p/")).toEqual(expected);
  });
});

describe("tab params", () => {
  it("gives the tab that becomes active the chat's folder when it has none", () => {
    let l = openTab(defaultLayout(), "notes", { newId });
    expect(l.sideTabs[0].params).toEqual({});
    l = openTab(l, "notes", { newId, projectPath: "/p" });
    expect(l.sideTabs).toHaveLength(1);
    expect(l.sideTabs[0].params).toEqual({ projectPath: "/p" });
    const page = openTab(openTab(defaultLayout(), "newtab", { newId }), "newtab", { newId, projectPath: "/p", reuse: true });
    expect(page.sideTabs[0].params).toEqual({});
  });

  it("changes one tab's params in place", () => {
    const l = openMaterial(defaultLayout(), "browser", { url: "https://a.example" }, { newId });
    const id = l.sideTabs[0].id;
    expect(updateParams(l, id, { url: "https://b.example" }).sideTabs[0].params.url).toBe("https://b.example");
    expect(updateParams(l, "missing", { url: "x" })).toBe(l);
  });
});
