import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, useMemo, useSyncExternalStore } from "react";
import { createRoot, type Root } from "react-dom/client";
import { AgentError, researchPackage, resultAction, type KernelRunClient } from "../../agent/agent";
import { ChatStore } from "../session/chatStore";
import type { ChatMessage } from "../session/history";
import { ChatSessionController, type RunControlsPort, type Scheduler } from "../session/sessionController";
import { AnswerContextValue, ChatAnswer, type AnswerContext } from "./ChatAnswer";

const sched: Scheduler = { frame: (fn) => fn(), timeout: (fn, ms) => setTimeout(fn, ms), clear: (t) => clearTimeout(t), now: () => 1 };
const scope = { accountId: "acc", workspaceId: "desktop" };
const ID = "a".repeat(64);
const pkg = (over: Record<string, unknown> = {}) => ({
  version: 1, runId: "r1", chatId: "c", packageId: ID, path: "/data/research/" + ID, integrity: "verified", scientificValidity: "not_assessed",
  experimentReplay: "not_performed", fileCount: 2, sourceCount: 5, commandCount: 1, unavailableObservations: 0, ...over,
});

let root: Root | null = null;
let container: HTMLElement;
beforeEach(() => {
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
});
afterEach(() => {
  act(() => root?.unmount());
  container.remove();
});

function Answer({ c, port }: { c: ChatSessionController; port: RunControlsPort }) {
  const state = useSyncExternalStore(c.subscribe, c.getState);
  const ctx = useMemo<AnswerContext>(
    () => ({
      account: "acc",
      resultAction: (id, command, fields) => c.resultAction(id, command, fields, port),
      researchPackage: (id, packageId) => c.researchPackage(id, packageId, port),
    }),
    [c, port],
  );
  const m = state.messages[1];
  return (
    <AnswerContextValue.Provider value={ctx}>
      <ChatAnswer message={m} streaming={false} />
    </AnswerContextValue.Provider>
  );
}

/** A chat whose answer carries `run`, with the kernel answering every command through `reply`. */
async function mount(run: Record<string, unknown>, reply: (command: Record<string, unknown>) => unknown) {
  const sent: Record<string, unknown>[] = [];
  const client = {
    command: async (p: Record<string, unknown>) => {
      sent.push(p);
      return reply(p);
    },
  } as unknown as KernelRunClient;
  const port: RunControlsPort = {
    resultAction: (message, command, fields) => resultAction(client, scope, "c", message, command, fields),
    researchPackage: (message, packageId) => researchPackage(client, scope, "c", { agentRun: message.agentRun }, packageId),
    cancelChat: () => client.cancelChat(scope, "c"),
  };
  const c = new ChatSessionController(null, "c", new ChatStore(() => ({})), sched);
  (c as unknown as { state: { messages: ChatMessage[] } }).state.messages = [
    { id: "user-1", role: "user", content: "исследуй", timestamp: 1 },
    { id: "asst-2", role: "assistant", content: "Итог.", timestamp: 2, agentRun: { runId: "r1", ...run } },
  ];
  await act(async () => root!.render(<Answer c={c} port={port} />));
  return { sent, c };
}

const button = (text: string) => Array.from(container.querySelectorAll("button")).find((b) => b.textContent === text);
const click = (text: string) => act(async () => button(text)!.click());

describe("a finished research run's package", () => {
  it("is exported and then checked by its id", async () => {
    const { sent } = await mount({ state: "completed", research: { version: 1 } }, () => pkg());
    await click("Экспортировать пакет исследования");
    expect(container.querySelector("[data-testid=research-package]")?.textContent).toContain("Пакет сохранён: /data/research/" + ID);
    await click("Проверить пакет");
    expect(container.querySelector("[data-testid=research-package]")?.textContent).toContain("Пакет проверен");
    expect(sent).toEqual([
      { command: "ExportResearch", scope, runId: "r1", chatId: "c" },
      { command: "VerifyResearch", packageId: ID, scope, runId: "r1", chatId: "c" },
    ]);
  });

  it.each<[string, () => unknown, string]>([
    ["a package that lies elsewhere than its id says", () => pkg({ path: "/data/research/other" }), "Ядро вернуло непроверенный пакет исследования."],
    ["a kernel code", () => { throw new AgentError("research_web_prohibited", "Kernel: research_web_prohibited"); }, "В исходном запросе запрещён интернет. Веб-исследование не запущено."],
  ])("shows the refusal for %s", async (_name, reply, text) => {
    await mount({ state: "completed", research: { version: 1 } }, reply);
    await click("Экспортировать пакет исследования");
    expect(container.querySelector("[role=alert]")?.textContent).toBe(text);
    expect(container.querySelector("[data-testid=research-package]")).toBeNull();
  });

  it.each([
    ["a research run still going", { state: "running", research: { version: 1 } }],
    ["a finished run that is no research", { state: "completed" }],
  ])("is not offered for %s", async (_name, run) => {
    await mount(run, () => pkg());
    expect(button("Экспортировать пакет исследования")).toBeUndefined();
  });
});

describe("an action of unknown outcome", () => {
  it("is marked as checked in the kernel and the answer shows the run it returns", async () => {
    const { sent, c } = await mount({ state: "blocked", errorCode: "outcome_unknown", unknownEffect: { label: "project write file", operationId: "r1:1:0" } }, (p) => ({
      run: { id: "r1", chatId: "c", request: { assistantId: "asst-2" }, state: "running", revision: 7, turns: [], evidence: [] },
      reconciliation: { operationId: p.operationId },
    }));
    await click("Результат действия проверен");
    expect(sent).toHaveLength(1);
    expect(sent[0]).toMatchObject({ command: "ReconcileEffect", scope, operationId: "r1:1:0", runId: "r1" });
    expect(typeof sent[0].reconciliationId).toBe("string");
    expect(c.getState().messages[1].agentRun).toMatchObject({ runId: "r1", state: "running", revision: 7 });
    expect(button("Результат действия проверен")).toBeUndefined();
  });

  it("a reply for another answer changes nothing", async () => {
    const { c } = await mount({ state: "blocked", unknownEffect: { operationId: "r1:1:0" } }, () => ({
      run: { id: "r1", chatId: "c", request: { assistantId: "asst-other" }, state: "running", turns: [], evidence: [] },
    }));
    await click("Результат действия проверен");
    expect(c.getState().messages[1].agentRun).toEqual({ runId: "r1", state: "blocked", unknownEffect: { operationId: "r1:1:0" } });
  });
});
