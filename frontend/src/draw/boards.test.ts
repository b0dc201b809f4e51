import { afterEach, describe, expect, it } from "vitest";
import { boardScene, boardWithScene } from "./boardModel";
import { KEPT_RUNS, readRuns, recordRun, runFlow, type BoardFlow, type FlowRequest, type FlowRun } from "./flows";

describe("a board's scene as stored", () => {
  it("keeps deleted elements, names frames for the search, and only the pictures still shown", () => {
    const board = { id: "b", title: "T", revision: 3 };
    const stored = boardWithScene(
      board,
      {
        elements: [
          { id: "f", type: "frame", name: "Этап 1", version: 2 },
          { id: "i", type: "image", fileId: "pic-1", version: 1 },
          { id: "x", type: "text", text: "старое", isDeleted: true, version: 4 },
        ],
        appState: { viewBackgroundColor: "#fff", zoom: { value: 3 }, selectedElementIds: { f: true }, gridModeEnabled: true },
        files: { "pic-1": { id: "pic-1", dataURL: "data:image/png;base64,AA" }, "pic-2": { id: "pic-2", dataURL: "data:image/png;base64,BB" } },
      },
      Date.UTC(2026, 0, 2),
    );
    expect(stored).toEqual({
      id: "b",
      title: "T",
      revision: 3,
      elements: [
        { id: "f", type: "frame", name: "Этап 1", frameName: "Этап 1", version: 2 },
        { id: "i", type: "image", fileId: "pic-1", version: 1 },
        { id: "x", type: "text", text: "старое", isDeleted: true, version: 4 },
      ],
      appState: { viewBackgroundColor: "#fff", gridModeEnabled: true },
      files: { "pic-1": { id: "pic-1", dataURL: "data:image/png;base64,AA" } },
      updatedAt: "2026-01-02T00:00:00.000Z",
    });
  });

  it.each([
    ["a board written by an agent without view state", { elements: [{ id: "a" }] }, { elements: [{ id: "a" }], appState: {}, files: {} }],
    ["junk in place of elements", { elements: [1, null, "x", [], { id: "ok" }], appState: [], files: "x" }, { elements: [{ id: "ok" }], appState: {}, files: {} }],
    ["view state that belongs to a window", { elements: [], appState: { zoom: 2, scrollX: 9, viewBackgroundColor: "#000" } }, { elements: [], appState: { viewBackgroundColor: "#000" }, files: {} }],
  ])("reads %s", (_name, record, scene) => {
    expect(boardScene(record)).toEqual(scene);
  });
});

describe("running a flow", () => {
  const flow = (urls: string[]): BoardFlow => ({
    id: "f1",
    name: "Проверка",
    steps: urls.map((url, i) => ({ id: `s${i}`, method: i ? "POST" : "GET", url, headers: (i ? { "X-A": "1" } : {}) as Record<string, string>, body: i ? "{}" : "" })),
  });
  const deps = (answers: Array<unknown | Error>, agree: boolean) => {
    const sent: FlowRequest[] = [];
    const asked: string[] = [];
    let t = 100;
    return {
      sent,
      asked,
      deps: {
        request: async (r: FlowRequest) => {
          sent.push(r);
          const a = answers[sent.length - 1];
          if (a instanceof Error) throw a;
          return a;
        },
        confirm: async (f: BoardFlow) => {
          asked.push(`${f.name}: ${sent.length} sent`);
          return agree;
        },
        now: () => (t += 1),
        newId: () => "run-1",
      },
    };
  };

  it.each<[string, string[], Array<unknown | Error>, boolean, FlowRun["outcome"], number]>([
    ["sends nothing when the user declines", ["https://a", "https://b"], [], false, "declined", 0],
    ["sends every step in order once agreed", ["https://a", "https://b"], [{ status: 200 }, { status: 201, truncated: true }], true, "ok", 2],
    ["stops at a step the core refuses", ["https://a", "https://b"], [new Error("сервер не ответил вовремя")], true, "failed", 1],
    ["stops at an HTTP error status", ["https://a", "https://b"], [{ status: 404 }], true, "failed", 1],
    ["asks nothing of a flow without steps", [], [], true, "ok", 0],
  ])("%s", async (_name, urls, answers, agree, outcome, count) => {
    const d = deps(answers, agree);
    const run = await runFlow(flow(urls), d.deps);
    expect(run.outcome).toBe(outcome);
    expect(d.sent).toHaveLength(count);
    // the question always comes before anything is sent, and once
    expect(d.asked).toEqual(urls.length ? ["Проверка: 0 sent"] : []);
    expect(run.steps).toHaveLength(count);
  });

  it("hands the core each step's method, address, headers and body, and keeps what came back", async () => {
    const d = deps([{ status: 200 }, { status: 201, truncated: true }], true);
    const run = await runFlow(flow(["https://a/x", "https://b/y"]), d.deps);
    expect(d.sent).toEqual([
      { method: "GET", url: "https://a/x", headers: null, body: null },
      { method: "POST", url: "https://b/y", headers: { "X-A": "1" }, body: "{}" },
    ]);
    expect(run).toMatchObject({ id: "run-1", flowId: "f1", startedAt: 101, steps: [{ status: 200 }, { status: 201, truncated: true }] });
  });
});

describe("a board's last runs", () => {
  afterEach(() => localStorage.clear());
  it("keeps the newest twenty under the account and board, and tells the page", () => {
    const heard: unknown[] = [];
    const listener = (e: Event) => heard.push((e as CustomEvent).detail);
    window.addEventListener("velquin:flow-run", listener);
    for (let i = 0; i < KEPT_RUNS + 3; i++) recordRun("ann", "b/1", { id: `r${i}`, flowId: "f", name: "n", startedAt: i, endedAt: i, outcome: "ok", steps: [] });
    window.removeEventListener("velquin:flow-run", listener);
    const runs = readRuns("ann", "b/1");
    expect(runs.map((r) => r.id)).toEqual(Array.from({ length: KEPT_RUNS }, (_, i) => `r${KEPT_RUNS + 2 - i}`));
    expect(localStorage.getItem("velquin-desktop.flow-runs:ann:b/1")).not.toBeNull();
    expect(readRuns("bob", "b/1")).toEqual([]);
    expect(heard).toHaveLength(KEPT_RUNS + 3);
    expect(heard[0]).toMatchObject({ account: "ann", boardId: "b/1", entry: { id: "r0" } });
  });
});
