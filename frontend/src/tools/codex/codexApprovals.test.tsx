import { afterEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { CodexApprovals, DEFAULT_REASON, approvalView, type CodexApprovalBridge } from "./codexApprovals";
import { CodexApprovalDialog } from "./CodexApprovalDialog";

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
});

function fakeCore() {
  const handlers: Array<(p: unknown) => void> = [];
  const answers: unknown[][] = [];
  const bridge: CodexApprovalBridge = {
    onCodexApproval: (h) => handlers.push(h),
    codexApprovalRespond: async (...args) => void answers.push(args),
  };
  return { bridge, answers, handlers, send: (p: unknown) => act(() => handlers.forEach((h) => h(p))) };
}

describe("what a Codex approval shows", () => {
  it.each([
    ["a command with its reason and folder", { reason: "Нужна сеть", command: "npm install", cwd: "/p" }, { reason: "Нужна сеть", command: "npm install", cwd: "/p" }],
    ["a command given as words", { command: ["git", "push"] }, { reason: DEFAULT_REASON, command: "git push" }],
    ["a file change without details", {}, { reason: DEFAULT_REASON }],
  ])("%s", (_name, params, shown) => {
    const view = approvalView({ id: 1, method: "item/commandExecution/requestApproval", params });
    expect(view).toEqual({
      title: "Требуется подтверждение",
      ...shown,
      buttons: [
        { label: "Отклонить", decision: "decline" },
        { label: "Разрешать в этой сессии", decision: "acceptForSession" },
        { label: "Разрешить один раз", decision: "accept" },
      ],
    });
  });
});

describe("the Codex approval dialog", () => {
  it("shows the newest request only, sends the decision with its id and tells of each request", async () => {
    const core = fakeCore();
    const approvals = new CodexApprovals();
    const told: unknown[] = [];
    approvals.install(core.bridge, (r) => told.push(r.id));
    approvals.install(core.bridge, (r) => told.push(r.id));
    expect(core.handlers).toHaveLength(1);
    const container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
    act(() => root!.render(<CodexApprovalDialog approvals={approvals} />));
    expect(container.textContent).toBe("");
    core.send({ id: 11, method: "item/commandExecution/requestApproval", params: { command: "rm -rf build" } });
    core.send({ id: "12", method: "item/fileChange/requestApproval", params: { reason: "Правка файла" } });
    core.send({ method: "no id" });
    expect(told).toEqual([11, "12"]);
    expect(container.textContent).toContain("Правка файла");
    expect(container.textContent).not.toContain("rm -rf build");
    const button = [...container.querySelectorAll("button")].find((b) => b.textContent === "Разрешать в этой сессии")!;
    await act(async () => button.click());
    expect(core.answers).toEqual([["12", "acceptForSession"]]);
    expect(container.textContent).toBe("");
  });

  it("an answer for a request that was replaced is not sent", async () => {
    const core = fakeCore();
    const approvals = new CodexApprovals();
    approvals.install(core.bridge, () => undefined);
    core.send({ id: 1, method: "execCommandApproval", params: {} });
    const first = approvals.current!;
    core.send({ id: 2, method: "execCommandApproval", params: {} });
    await approvals.respond(first, "accept");
    expect(core.answers).toEqual([]);
    expect(approvals.current?.id).toBe(2);
  });
});
