// Steering a live run and undoing a finished run's file edits, against the real kernel service.
// @ts-expect-error the front end's type set has no Node.js declarations; this file runs in Node
import fs from "node:fs";
// @ts-expect-error likewise
import path from "node:path";
import { afterEach, describe, expect, it } from "vitest";
// @ts-expect-error the kernel's own test harness is plain JavaScript
import { startKernel, tempFolder } from "../../../agent-kernel/test/support/kernel.mjs";
import { KernelRunClient, type AdapterFactory, type KernelBridge } from "./kernelRunClient";
import type { Projection, RunSnapshot } from "./runProjection";
import { canUndoFiles, ChatSteering, checkResearchPackage, mergeSavedProjections, researchPackage, resultAction, STEER_TEXTS, undoErrorText, undoFiles, undoHistoryNote } from "./runControls";
import { ToolRegistry } from "./toolRegistry";

interface Kernel {
  send(payload: unknown): Promise<{ ok: boolean; result?: unknown; error?: { code: string } }>;
  shutdown(): Promise<unknown>;
}

const kernels: Kernel[] = [];
afterEach(async () => {
  while (kernels.length) await kernels.pop()?.shutdown();
});

const sent: Array<Record<string, unknown>> = [];

// `drop` makes the bridge lose a command before the kernel sees it, as a broken channel would.
async function bridgeOver(drop: (payload: Record<string, unknown>) => boolean = () => false, shared?: Kernel): Promise<KernelBridge> {
  const kernel: Kernel = shared ?? (await startKernel(tempFolder()));
  if (!shared) kernels.push(kernel);
  sent.length = 0;
  return {
    agentKernelStatus: async () => ({ available: true, engine: "velquin-kernel-v1", background: false }),
    agentKernelRequest: async (payload) => {
      const p = payload as Record<string, unknown>;
      sent.push(p);
      if (drop(p)) throw new Error("канал закрыт");
      const reply = await kernel.send(payload);
      if (reply.ok) return reply.result;
      throw new Error("Kernel: " + reply.error?.code);
    },
  };
}

type Run = RunSnapshot & { task?: { phase?: string; status?: string; requirements?: Array<{ id: string }> } };

function control(run: Run): unknown {
  const task = run.task;
  if (task?.status !== "active") return null;
  if (task.phase === "contract") return { kind: "task_contract", mode: "execute", requirements: [{ id: "result", description: "Ответ", verification: "answer" }] };
  if (task.phase === "review") return { kind: "task_review", decision: "completed", assessments: (task.requirements ?? []).map((r) => ({ id: r.id, status: "fulfilled", evidence: [], note: "" })), nextAction: "" };
  return null;
}

const firstWorkStep = (run: RunSnapshot) => !run.turns.some((t) => (t as { kind?: string }).kind === "turn");

function scripted(step: (run: Run) => unknown): AdapterFactory {
  return (options) => ({
    async *generate({ run }) {
      await options.onAttemptStart({ attemptId: "attempt:" + crypto.randomUUID(), estimatedInputTokens: 10, maxOutputTokens: 100 });
      yield { type: "outcome", outcome: control(run as Run) ?? step(run as Run) };
    },
  });
}

const answer = (text: string) => ({ kind: "turn", disposition: "answer", parts: [{ type: "text", text }] });
const call = (toolId: string, args: Record<string, unknown>) => ({ kind: "turn", disposition: "actions", parts: [{ type: "toolCall", call: { id: "call_0", toolId, arguments: args } }] });

function registry() {
  const r = new ToolRegistry();
  const schema = { type: "object", properties: { path: { type: "string" }, content: { type: "string" }, expected_sha256: { type: "string" } } };
  r.register("velquin-project", [
    { name: "project_read_file", inputSchema: schema, annotations: { readOnlyHint: true } },
    { name: "project_write_file", inputSchema: schema },
  ]);
  return r;
}

const scope = { accountId: "acc-1" };

function startTurn(client: KernelRunClient, text: string, cwd: string, step: (run: Run) => unknown, callTool: (...args: any[]) => Promise<unknown>) {
  const state: { run?: Readonly<Record<string, unknown>>; final?: Projection; error?: unknown } = {};
  const done = (async () => {
    try {
      for await (const _ of client.stream(
        { model: "m1", provider: "api", messages: [{ role: "user", content: text }], toolRegistry: registry(), adapterFactory: scripted(step), cwd },
        new AbortController().signal,
        { scope, chatId: "chat-1", assistantId: "a1", text, callTool, onRun: (r) => (state.run = r), onFinalProjection: (p) => (state.final = p) },
      ));
    } catch (e) {
      state.error = e;
    }
  })();
  return { state, done };
}

async function until(check: () => boolean): Promise<void> {
  for (let i = 0; i < 2000 && !check(); i++) await new Promise((r) => setTimeout(r, 5));
  expect(check()).toBe(true);
}

// A tool that holds the run in "running" until the test lets it go.
function heldTool() {
  let release!: () => void;
  const gate = new Promise<void>((r) => (release = r));
  return { release, callTool: async () => (await gate, { content: [{ type: "text", text: "file body" }] }) };
}

describe("steering a live run", { timeout: 30_000 }, () => {
  it("a steer is confirmed by the kernel and the run carries it", async () => {
    const client = new KernelRunClient(await bridgeOver(), { pollMs: 5 });
    const tool = heldTool();
    const { state, done } = startTurn(client, "Прочитай a.txt", tempFolder(), (run) => (firstWorkStep(run) ? call("project_read_file", { path: "a.txt" }) : answer("Готово")), tool.callTool);
    await until(() => state.run?.state === "running" && (state.run?.stepCount as number) > 0 && !!client.activeRun(scope, "chat-1"));
    const steering = new ChatSteering();
    const sending = steering.steer(client, scope, "chat-1", state.run, "И ещё b.txt");
    // one steer at a time: the next waits until the first is confirmed
    expect(await steering.steer(client, scope, "chat-1", state.run, "и c.txt")).toEqual({ ok: false, message: STEER_TEXTS.unavailable });
    expect((await sending).ok).toBe(true);
    expect((client.activeRun(scope, "chat-1")?.steering as { items: Array<{ text: string }> }).items.map((i) => i.text)).toEqual(["И ещё b.txt"]);
    tool.release();
    await done;
    expect(state.error).toBeUndefined();
  });

  it("a steer whose answer was lost keeps its id: a changed text is refused, the same text is the same steer", async () => {
    let dropSteer = true;
    const client = new KernelRunClient(await bridgeOver((p) => p.command === "Steer" && dropSteer), { pollMs: 5 });
    const tool = heldTool();
    const { state, done } = startTurn(client, "Прочитай a.txt", tempFolder(), (run) => (firstWorkStep(run) ? call("project_read_file", { path: "a.txt" }) : answer("Готово")), tool.callTool);
    await until(() => state.run?.state === "running" && !!client.activeRun(scope, "chat-1"));
    const ids = ["input-1", "input-2"];
    const steering = new ChatSteering(() => ids.shift()!);

    expect(await steering.steer(client, scope, "chat-1", state.run, "первый")).toEqual({ ok: false, message: "канал закрыт" });
    expect(await steering.steer(client, scope, "chat-1", state.run, "другой")).toEqual({ ok: false, message: STEER_TEXTS.unconfirmed });
    dropSteer = false;
    expect((await steering.steer(client, scope, "chat-1", state.run, "первый")).ok).toBe(true);
    expect(sent.filter((p) => p.command === "Steer").map((p) => p.inputId)).toEqual(["input-1", "input-1"]);
    // once confirmed, a new text is a new steer
    expect((await steering.steer(client, scope, "chat-1", state.run, "второй")).ok).toBe(true);
    expect(sent.filter((p) => p.command === "Steer").map((p) => p.inputId)).toEqual(["input-1", "input-1", "input-2"]);
    tool.release();
    await done;
  });

  it.each([
    ["a blank text", "  ", "running"],
    ["a text with NUL", "a\0b", "running"],
    ["a text over 32768 characters", "я".repeat(32769), "running"],
    ["a run that is not live", "уточнение", "completed"],
  ])("refuses %s without sending it", async (_name, text, runState) => {
    const client = new KernelRunClient(await bridgeOver(), { pollMs: 5 });
    const run = { runId: "run-x", state: runState };
    expect(await new ChatSteering().steer(client, scope, "chat-1", run, text)).toEqual({ ok: false, message: STEER_TEXTS.unavailable });
    expect(sent.filter((p) => p.command === "Steer")).toEqual([]);
  });
});

describe("undoing a run's file edits", { timeout: 30_000 }, () => {
  it("removes the file the run created, and the message's run says so", async () => {
    const client = new KernelRunClient(await bridgeOver(), { pollMs: 5 });
    const folder = tempFolder();
    const { state, done } = startTurn(
      client,
      "Создай a.txt",
      folder,
      (run) => (firstWorkStep(run) ? call("project_write_file", { path: "a.txt", content: "new", expected_sha256: "absent" }) : answer("Создал.")),
      async (_server: string, _name: string, _args: unknown, ctx: { writeFile: () => Promise<{ text: string }> }) => ({ content: [{ type: "text", text: (await ctx.writeFile()).text }] }),
    );
    await done;
    expect(state.error).toBeUndefined();
    expect(fs.readFileSync(path.join(folder, "a.txt"), "utf8")).toBe("new");
    const message = { id: "a1", agentRun: state.final!.agentRun };
    expect(canUndoFiles(message.agentRun)).toBe(true);

    const projection = await undoFiles(client, scope, "chat-1", message);
    expect(fs.existsSync(path.join(folder, "a.txt"))).toBe(false);
    expect(projection?.agentRun.fileCheckpoint).toMatchObject({ status: "undone", restoredCount: 1, fileCount: 1 });
    expect(canUndoFiles(projection!.agentRun)).toBe(false);
    expect(undoHistoryNote({ id: "a1", agentRun: projection!.agentRun })).toBe(
      "Состояние файлов обновлено пользователем: отменены файловые правки ответа a1. Восстановлено 1 из 1 файлов. Не считай эти правки действующими; перечитай файлы перед дальнейшей работой. Команды и внешние действия не отменялись.",
    );

    // a checkpoint the kernel does not know is the snapshot's absence
    const other = { id: "a1", agentRun: { ...message.agentRun, fileCheckpoint: { id: "checkpoint:other", status: "available", fileCount: 1 } } };
    const error = await undoFiles(client, scope, "chat-1", other).catch((e) => e);
    expect(error.code).toBe("snapshot_not_found");
    expect(undoErrorText(error)).toBe("Снимок этого ответа недоступен. Файлы не изменены.");
  });

  it("without a scope or a checkpoint there is nothing to undo", async () => {
    const client = new KernelRunClient(await bridgeOver(), { pollMs: 5 });
    const run = { runId: "r", state: "completed", fileCheckpoint: { id: "c", status: "available", fileCount: 1 } };
    for (const [s, agentRun] of [[null, run], [scope, { ...run, fileCheckpoint: null }]] as const) {
      await expect(undoFiles(client, s, "chat-1", { id: "a1", agentRun })).rejects.toMatchObject({ code: "snapshot_not_found" });
    }
    expect(sent.filter((p) => p.command === "UndoFiles")).toEqual([]);
  });
});

describe("undo rules", () => {
  const cp = (status: string, fileCount: number, restoredCount = 0) => ({ id: "c1", status, fileCount, restoredCount });
  it.each([
    ["completed", cp("available", 1), true],
    ["failed", cp("undoing", 2, 1), true],
    ["budget_exhausted", cp("available", 3), true],
    ["cancelled", cp("available", 1), true],
    ["running", cp("available", 1), false],
    ["blocked", cp("available", 1), false],
    ["completed", cp("undone", 1, 1), false],
    ["completed", cp("available", 0), false],
    ["completed", null, false],
  ])("a %s run with checkpoint %j offers the undo: %s", (state, fileCheckpoint, expected) => {
    expect(canUndoFiles({ runId: "r", state, fileCheckpoint })).toBe(expected);
  });

  it.each([
    ["snapshot_run_active", "Сначала остановите активные задачи в этой папке."],
    ["snapshot_workspace_busy", "Сначала остановите активные задачи в этой папке."],
    ["snapshot_workspace_changed", "Рабочая папка перемещена или заменена. Файлы не изменены."],
    ["snapshot_workspace_unsettled", "В этой папке уже есть незавершённое восстановление. Сначала проверьте его сохранённые копии."],
    ["snapshot_recovery_required", "Снимок требует проверки. Автоматическая отмена недоступна."],
    ["snapshot_corrupt", "Снимок требует проверки. Автоматическая отмена недоступна."],
    ["snapshot_scope_mismatch", "Снимок этого ответа недоступен. Файлы не изменены."],
    ["disk_full", "Не удалось подтвердить отмену. Обновите состояние чата перед повторной попыткой."],
  ])("undo error %s reads %s", (code, text) => {
    expect(undoErrorText({ code })).toBe(text);
  });

  it("a partial undo tells the model which part was restored", () => {
    expect(undoHistoryNote({ id: "m7", agentRun: { fileCheckpoint: cp("undoing", 3, 2) } })).toContain("частично отменены файловые правки ответа m7. Восстановлено 2 из 3 файлов.");
    expect(undoHistoryNote({ id: "m7", agentRun: { fileCheckpoint: cp("available", 3) } })).toBeNull();
  });
});

describe("saved runs of a chat", { timeout: 30_000 }, () => {
  it("a run left live by a program that stopped is taken over when the chat opens, and finishes in its message", async () => {
    const kernel: Kernel = await startKernel(tempFolder());
    kernels.push(kernel);
    let dead = false;
    const first = new KernelRunClient(await bridgeOver(() => dead, kernel), { pollMs: 5 });
    // the first program's model never answers: it stops while the step is under way
    let stepStarted = false;
    const hung: AdapterFactory = () => ({
      async *generate() {
        stepStarted = true;
        await new Promise(() => undefined);
      },
    });
    void (async () => {
      try {
        for await (const _ of first.stream(
          { model: "m1", provider: "api", messages: [{ role: "user", content: "ответь" }], toolRegistry: registry(), adapterFactory: hung, cwd: "/p" },
          new AbortController().signal,
          { scope, chatId: "chat-1", assistantId: "a1", text: "ответь" },
        ));
      } catch {
        // the first program is gone
      }
    })();
    await until(() => stepStarted && first.activeRun(scope, "chat-1") !== null);
    dead = true;

    const second = new KernelRunClient(await bridgeOver(() => false, kernel), { pollMs: 5 });
    const saved = await second.savedProjections(scope, "chat-1");
    expect(saved.map((p) => [p.assistantId, p.agentRun.state])).toEqual([["a1", "running"]]);
    // the stopped program may still try to take its run back; only the new one reaches the kernel
    expect(sent.filter((p) => p.command === "Recover" && p.executorId !== first.executorId).map((p) => p.executorId)).toEqual([second.executorId]);

    const merged = mergeSavedProjections([{ id: "u1", role: "user", content: "ответь", timestamp: 1 }], saved);
    expect(merged.messages.map((m) => m.id)).toEqual(["u1", "a1"]);
    expect(merged.live).toEqual(["a1"]);

    let final: Projection | undefined;
    for await (const _ of second.stream(
      { model: "m1", provider: "api", messages: [], toolRegistry: registry(), adapterFactory: scripted(() => answer("Отвечаю после перезапуска.")), cwd: "/p" },
      new AbortController().signal,
      { scope, chatId: "chat-1", assistantId: "a1", resume: { runId: String(saved[0].agentRun.runId) }, onFinalProjection: (p) => (final = p) },
    ));
    expect(final?.content).toContain("Отвечаю после перезапуска.");
    expect(final?.agentRun.state).toBe("completed");
    expect(sent.filter((p) => p.command === "Start")).toEqual([]);
  });
});

describe("merging saved runs into a chat", () => {
  const projection = (assistantId: string, state: string, recoveredAt: number) => ({
    assistantId, recoveredAt, content: "проекция " + assistantId, agentRun: { runId: "r-" + assistantId, state }, duration: null, isCancelled: false, isError: false,
  });
  const stored = [
    { id: "u1", role: "user", content: "раз", timestamp: 10 },
    { id: "a1", role: "assistant", content: "старое", timestamp: 11 },
    { id: "u2", role: "user", content: "два", timestamp: 20 },
  ];
  it.each([
    ["a saved run replaces its message's fields", [projection("a1", "completed", 11)], ["u1", "a1", "u2"], [], "проекция a1"],
    ["a live run without its message is added where it began", [projection("a2", "running", 21)], ["u1", "a1", "u2", "a2"], ["a2"], "старое"],
    ["a blocked run without its message is added too", [projection("a0", "blocked", 12)], ["u1", "a1", "a0", "u2"], [], "старое"],
    ["a finished run without its message is left out", [projection("a3", "completed", 30)], ["u1", "a1", "u2"], [], "старое"],
  ])("%s", (_, saved, ids, live, a1) => {
    const merged = mergeSavedProjections(stored, saved);
    expect(merged.messages.map((m) => m.id)).toEqual(ids);
    expect(merged.live).toEqual(live);
    expect(merged.messages.find((m) => m.id === "a1")?.content).toBe(a1);
  });

  it.each([
    ["a live run whose turn was never saved comes back with its question", [{ id: "u1", role: "user", content: "раз", timestamp: 10 }], ["u1", "user-20", "asst-21"], "два"],
    ["its question saved alone is not shown twice", [{ id: "u1", role: "user", content: "раз", timestamp: 10 }, { id: "user-20", role: "user", content: "два", timestamp: 20 }], ["u1", "user-20", "asst-21"], "два"],
    ["nor one saved under another id", [{ id: "u1", role: "user", content: "раз", timestamp: 10 }, { id: "u2", role: "user", content: "два", timestamp: 20 }], ["u1", "u2", "asst-21"], undefined],
  ])("%s", (_, chat, ids, question) => {
    const saved = [{ ...projection("asst-21", "running", 21), question: { text: "два", userInput: " два\n" } }];
    const merged = mergeSavedProjections(chat, saved).messages;
    expect(merged.map((m) => m.id)).toEqual(ids);
    if (question) expect(merged.find((m) => m.id === "user-20")).toMatchObject({ role: "user", content: question });
  });

  it("a message left stopped by a closed program shows its run as it now stands", () => {
    const left = [{ id: "a1", role: "assistant", content: "обрыв", timestamp: 11, isCancelled: true, isError: true, errorMessage: "Операция отменена" }];
    const [message] = mergeSavedProjections(left, [projection("a1", "running", 11)]).messages;
    expect(message).toMatchObject({ content: "проекция a1", isCancelled: false, isError: false });
    expect(message.errorMessage).toBeUndefined();
  });
});

describe("research packages and result actions", { timeout: 30_000 }, () => {
  it("a finished research run is exported and checked again by its id; the message's run can be pinned", async () => {
    const client = new KernelRunClient(await bridgeOver(), { pollMs: 5 });
    const { state, done } = startTurn(client, "Исследуй, чем отличаются очереди сообщений", tempFolder(), () => answer("Итог исследования."), async () => ({ content: [] }));
    await done;
    expect(state.error).toBeUndefined();
    const message = { id: "a1", agentRun: state.final!.agentRun };
    expect(message.agentRun.research).toEqual({ version: 1 });
    const exported = await researchPackage(client, scope, "chat-1", message);
    expect(exported).toMatchObject({ version: 1, runId: message.agentRun.runId, chatId: "chat-1", integrity: "verified" });
    expect(path.basename(exported.path)).toBe(exported.packageId);
    expect(fs.existsSync(exported.path)).toBe(true);
    expect(await researchPackage(client, scope, "chat-1", message, exported.packageId)).toEqual(exported);

    const pinned = await resultAction(client, scope, "chat-1", message, "PinResults", { pinned: true });
    expect(sent.at(-1)).toMatchObject({ command: "PinResults", runId: message.agentRun.runId, pinned: true });
    expect(pinned.projection?.agentRun.runId).toBe(message.agentRun.runId);
    // a reply for another message does not replace this one
    expect((await resultAction(client, scope, "chat-1", { ...message, id: "a2" }, "PinResults", { pinned: false })).projection).toBeNull();
  });

  it("only a finished research run offers a package, and nothing is sent otherwise", async () => {
    const client = new KernelRunClient(await bridgeOver(), { pollMs: 5 });
    const research = { runId: "r", state: "completed", research: { version: 1 } };
    for (const agentRun of [{ ...research, state: "running" }, { ...research, research: undefined }, { ...research, research: { version: 1, extra: true } }]) {
      await expect(researchPackage(client, scope, "chat-1", { agentRun })).rejects.toMatchObject({ code: "research_unavailable" });
    }
    await expect(researchPackage(client, null, "chat-1", { agentRun: research })).rejects.toMatchObject({ code: "research_unavailable" });
    await expect(resultAction(client, scope, "chat-1", { id: "a1", agentRun: {} }, "PinResults")).rejects.toMatchObject({ code: "runtime_unavailable" });
    expect(sent).toEqual([]);
  });

  const id = "a".repeat(64);
  const good = {
    version: 1, runId: "r", chatId: "c", packageId: id, path: "/data/research/" + id, integrity: "verified",
    scientificValidity: "not_assessed", experimentReplay: "not_performed", fileCount: 2, sourceCount: 3, commandCount: 0, unavailableObservations: 1,
  };
  it.each([
    ["a path whose last segment is another id", { path: "/data/research/" + "b".repeat(64) }],
    ["a relative path", { path: "research/" + id }],
    ["a path with a line break", { path: "/data/re\nsearch/" + id }],
    ["a path longer than 8192 characters", { path: "/" + "d".repeat(8200) + "/" + id }],
    ["an id in upper case", { packageId: id.toUpperCase(), path: "/data/" + id.toUpperCase() }],
    ["another run", { runId: "r2" }],
    ["another chat", { chatId: "c2" }],
    ["integrity not verified", { integrity: "unverified" }],
    ["a claim of scientific validity", { scientificValidity: "assessed" }],
    ["a count above 1000", { sourceCount: 1001 }],
    ["a fractional count", { fileCount: 1.5 }],
    ["another package than the one asked for", {}, "c".repeat(64)],
  ])("a package with %s is refused", (_, change, asked?: string) => {
    expect(() => checkResearchPackage({ ...good, ...change }, "r", "c", asked)).toThrow(expect.objectContaining({ code: "research_package_invalid" }));
  });

  it.each([["a POSIX path", "/data/research/" + id], ["a drive path", "C:\\Data\\research\\" + id]])("a package at %s is taken", (_, where) => {
    expect(checkResearchPackage({ ...good, path: where }, "r", "c", id)).toMatchObject({ packageId: id });
  });
});
