import { describe, expect, it } from "vitest";
import { activityLines, AgentError, CORE_LOST, chatTurn, coreLostError, STEER_TEXTS, type ChatTurn, type RoundModelClient } from "../../agent/agent";
import type { ModelClient } from "../../model/modelClient";
import { ChatStore, messageKey } from "./chatStore";
import type { CodexQuestion } from "../../model/codex";
import { ChatSessionController, type Scheduler, type TurnInputs } from "./sessionController";

const REFUSALS_WRITE_CONTINUE = "Напишите «Продолжай», чтобы продолжить сохранённую работу. Для новой задачи сначала завершите остановленную.";
const sched: Scheduler = { frame: (fn) => fn(), timeout: (fn, ms) => setTimeout(fn, ms), clear: (t) => clearTimeout(t), now: () => Date.now() };
const controller = () => new ChatSessionController(null, "c", new ChatStore(() => ({})), sched);
const plain = { chatStream: () => { throw new Error("the plain stream must not carry an agent turn"); } } as unknown as ModelClient;
const inputs = (agent: ChatTurn): TurnInputs => ({ client: plain, turn: { model: "m" }, systemPrompts: [], historyCharBudget: 16_000, agent });

function scriptedModel(rounds: Array<{ text?: string; call?: { name: string; arguments: string } }>): RoundModelClient {
  let n = 0;
  return {
    prepareModelTurn: async () => ({ baseUrl: "http://127.0.0.1:1", contextSize: 16384 }),
    async *round() {
      const r = rounds[n++] ?? { text: "?" };
      if (r.text) yield { type: "text", text: r.text };
      return r.call ? { finishReason: "tool_calls", toolCalls: [{ id: "call-1", ...r.call }] } : { finishReason: "stop", toolCalls: [] };
    },
  };
}

const runCommand = { name: "project_run_command", description: "run", inputSchema: { type: "object", properties: { command: { type: "string" } }, required: ["command"] } };

async function until(check: () => boolean): Promise<void> {
  while (!check()) await new Promise((r) => setTimeout(r, 1));
}

function stub(run: (signal: AbortSignal, meta: Parameters<ChatTurn["stream"]>[2]) => AsyncIterable<string>, pause = async () => false): ChatTurn {
  return { stream: (_m, signal, meta) => run(signal, meta), pause };
}

describe("agent turn dispatch", () => {
  it("a chat without an account runs the own loop: the approved call runs once and its line is shown", async () => {
    const executed: unknown[] = [];
    const agent = chatTurn({
      bridge: { agentKernelRequest: async () => { throw new Error("no kernel for this chat"); } },
      client: scriptedModel([{ text: "Смотрю.", call: { name: "project_run_command", arguments: '{"command":"ls"}' } }, { text: "В папке один файл." }]),
      accountId: null,
      chatId: "c",
      storageKey: null,
      settings: { model: "m", provider: "api" },
      cwd: "/p",
      accessMode: "manual",
      tools: [{ serverId: "velquin-project", tools: [runCommand] }],
      execute: async (entry, args) => {
        executed.push([entry?.mcpName, args]);
        return { content: [{ type: "text", text: "a.txt" }] };
      },
    });
    const c = controller();
    await c.send("что в папке?", inputs(agent));
    const answer = c.getState().messages[1];
    expect(executed).toEqual([["project_run_command", { command: "ls" }]]);
    expect(activityLines(answer.content)).toMatchObject([{ kind: "tool", status: "completed", command: "project_run_command" }]);
    expect(answer.content.endsWith("В папке один файл.")).toBe(true);
    expect(answer.isError).toBeUndefined();
  });

  it("a reset cuts the last characters of the live text", async () => {
    const c = controller();
    await c.send("x", inputs(stub(async function* () {
      yield "abcdef";
      yield "<velquin-reset>3</velquin-reset>";
      yield "XY";
    })));
    expect(c.getState().messages[1].content).toBe("abcXY");
  });

  it("the final projection owns the message: later chunks change nothing", async () => {
    const c = controller();
    await c.send("x", inputs(stub(async function* (_s, meta) {
      yield "live";
      meta.onFinalProjection?.({ content: "итог", agentRun: { runId: "r1" }, duration: 12, isCancelled: false, isError: false });
      yield "late";
    })));
    expect(c.getState().messages[1]).toMatchObject({ content: "итог", duration: 12, agentRun: { runId: "r1" } });
  });

  it("a failed run's final projection marks the answer failed before the turn's error ends it", async () => {
    const c = controller();
    await c.send("x", inputs(stub(async function* (_s, meta) {
      meta.onFinalProjection?.({ content: "Ошибка: нет доступа", agentRun: { runId: "r1", state: "failed" }, duration: 1, isCancelled: false, isError: true, errorMessage: "нет доступа" });
      throw new AgentError("provider_auth", "нет доступа");
    })));
    expect(c.getState().messages[1]).toMatchObject({ isError: true, errorMessage: "нет доступа", content: "Ошибка: нет доступа" });
    expect(c.getState().runError).toBe("нет доступа");
  });

  it.each([
    ["a kernel code shows the user's text", new AgentError("active_run_conflict", "Kernel: active_run_conflict"), "В этом чате ещё есть незавершённая задача. Завершите её, чтобы начать новую."],
    ["any other error shows its message", new Error("сломалось"), "сломалось"],
    ["the shown text is trimmed", new Error("  сломалось\n"), "сломалось"],
  ])("%s", async (_, error, text) => {
    const c = controller();
    await c.send("x", inputs(stub(async function* () {
      yield "part";
      throw error;
    })));
    expect(c.getState().messages[1]).toMatchObject({ isError: true, errorMessage: text, content: "part\n\nОшибка: " + text });
  });

  describe("after a paused run", () => {
    const pausedRun = { runId: "r1", state: "running", interruption: { id: "i1", status: "paused" } };
    async function pausedChat(c = controller()) {
      await c.send("сделай", inputs(stub(async function* (_s, meta) {
        meta.onFinalProjection?.({ content: "начато", agentRun: pausedRun, duration: 3, isCancelled: false, isError: false });
      })));
      return c;
    }

    it("«Продолжай.» resumes the run in its own message", async () => {
      let clock = 1_000_000;
      const c = await pausedChat(new ChatSessionController(null, "c", new ChatStore(() => ({})), { ...sched, now: () => clock }));
      const asked: unknown[] = [];
      const sent = await c.send("Продолжай.", inputs(stub(async function* (_s, meta) {
        asked.push(meta.resume);
        clock += 1_500;
        yield " и закончено";
      })));
      expect(sent).toBe(true);
      expect(asked).toEqual([{ runId: "r1", interruptionId: "i1", executionBudget: undefined }]);
      expect(c.getState().messages.map((m) => [m.role, m.content])).toEqual([
        ["user", "сделай"],
        ["assistant", "начато и закончено"],
        ["user", "Продолжай."],
      ]);
      // the time it ran before its pause counts too
      expect(c.getState().messages[1].duration).toBe(4.5);
    });

    it.each([
      ["the kernel's reply shows the ended run", true],
      ["a reply about another run still lets the next message start anew", false],
    ])("stopping it with nothing streaming cancels the chat's runs in the kernel: %s", async (_name, own) => {
      const c = await pausedChat();
      const id = c.getState().messages[1].id;
      let cancels = 0;
      const controls = {
        resultAction: async () => { throw new Error("unused"); },
        researchPackage: async () => { throw new Error("unused"); },
        cancelChat: async () => {
          cancels += 1;
          return { id: own ? "r1" : "r0", chatId: "c", state: "cancelled", request: { assistantId: own ? id : "other" }, turns: [], evidence: [], createdAt: new Date(0).toISOString() };
        },
      };
      await c.stop(controls);
      expect(cancels).toBe(1);
      if (own) expect(c.getState().messages[1]).toMatchObject({ isCancelled: true, agentRun: { runId: "r1", state: "cancelled" } });
      else expect(c.getState().messages[1].agentRun).toEqual(pausedRun);
      let meta: Parameters<ChatTurn["stream"]>[2] | null = null;
      expect(await c.send("новая задача", inputs(stub(async function* (_s, m) { meta = m; yield "ok"; })))).toBe(true);
      expect(meta!.resume).toBeUndefined();
      expect(c.getState().messages.map((m) => m.role)).toEqual(["user", "assistant", "user", "assistant"]);
    });

    it("a stop the kernel refuses leaves the run and says why", async () => {
      const c = await pausedChat();
      const refused = async () => { throw new AgentError("conflict", "Kernel: conflict"); };
      await c.stop({ resultAction: refused, researchPackage: refused, cancelChat: refused });
      expect(c.getState().error).toBe("Состояние задачи изменилось. Повторите действие.");
      expect(c.getState().messages[1].agentRun).toEqual(pausedRun);
    });

    it("another text is refused and nothing is sent", async () => {
      const c = await pausedChat();
      let streamed = false;
      const sent = await c.send("Продолжай работу над другим", inputs(stub(async function* () {
        streamed = true;
      })));
      expect([sent, streamed, c.getState().messages.length]).toEqual([false, false, 2]);
      expect(c.getState().error).toBe("Напишите «Продолжай», чтобы продолжить сохранённую работу. Для новой задачи сначала завершите остановленную.");
    });

    it("a new task ends the paused run in the kernel first, then starts anew", async () => {
      const c = await pausedChat();
      const id = c.getState().messages[1].id;
      const cancelled: unknown[] = [];
      const controls = {
        resultAction: async (m: { id: string }, command: string, fields: Record<string, unknown>) => {
          cancelled.push([command, fields, m.id]);
          return { reply: { id: "r1", chatId: "c", state: "cancelled", request: { assistantId: id }, turns: [], evidence: [], createdAt: new Date(0).toISOString() }, projection: null };
        },
        researchPackage: async () => { throw new Error("unused"); },
        cancelChat: async () => { throw new Error("unused"); },
      };
      // a continue request is not a new task: nothing is ended for it
      expect(await c.endBeforeSend("Продолжай", controls)).toBeNull();
      const ended = await c.endBeforeSend("Сделай другое", controls);
      expect([ended, cancelled]).toEqual([id, [["Cancel", { runId: "r1" }, id]]]);
      let meta: Parameters<ChatTurn["stream"]>[2] | null = null;
      expect(await c.send("Сделай другое", inputs(stub(async function* (_s, m) { meta = m; yield "ok"; })), { endedAssistantId: ended as string })).toBe(true);
      expect(meta!.resume).toBeUndefined();
      expect(c.getState().messages[1]).toMatchObject({ isCancelled: true, agentRun: { runId: "r1", state: "cancelled" } });
      expect(c.getState().messages.map((m) => m.role)).toEqual(["user", "assistant", "user", "assistant"]);
    });

    it("a new task over the paused run waits when the kernel refuses to end it, or there is none", async () => {
      const c = await pausedChat();
      const refuse = async () => { throw new AgentError("conflict", "Kernel: conflict"); };
      expect(await c.endBeforeSend("Сделай другое", { resultAction: refuse, researchPackage: refuse, cancelChat: refuse })).toBe(false);
      expect(c.getState().error).toBe("Не удалось завершить прежнюю задачу. Повторите отправку.");
      expect(c.getState().messages[1].agentRun).toEqual(pausedRun);
      // without the kernel's controls nothing is ended, and the send says what to do
      expect(await c.endBeforeSend("Сделай другое", null)).toBeNull();
      expect(await c.send("Сделай другое", inputs(stub(async function* () { yield "x"; })))).toBe(false);
      expect(c.getState().error).toBe(REFUSALS_WRITE_CONTINUE);
    });

    it("a failed resume leaves the run's message as it was", async () => {
      const c = await pausedChat();
      await c.send("продолжить", inputs(stub(async function* () {
        throw new AgentError("resume_binding_changed", "Для продолжения выберите прежнюю модель и рабочую папку задачи.");
      })));
      expect(c.getState().messages[1]).toMatchObject({ content: "начато", duration: 3, agentRun: pausedRun });
      expect(c.getState().messages[1].isError).toBeFalsy();
      expect(c.getState().error).toBe("Для продолжения выберите прежнюю модель и рабочую папку задачи.");
    });
  });

  it.each([
    ["pauses a kernel run instead of cancelling it", true, false],
    ["cancels when there is no kernel run", false, true],
  ])("stop %s", async (_, paused, aborted) => {
    const c = controller();
    let seen: AbortSignal | null = null;
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const sending = c.send("x", inputs(stub(async function* (signal) {
      seen = signal;
      yield "…";
      await Promise.race([held, new Promise((r) => signal.addEventListener("abort", r))]);
    }, async () => paused)));
    await new Promise((r) => setTimeout(r, 0));
    await c.stop();
    expect(seen!.aborted).toBe(aborted);
    release();
    await sending;
  });

  it.each([
    ["a kernel chat whose run is not active yet: the chat's runs are cancelled there", true, 1],
    ["the own loop: only the request stops", false, 0],
  ])("stop without a pause, %s", async (_, kernel, cancels) => {
    const c = controller();
    let seen: AbortSignal | null = null;
    let cancelled = 0;
    const agent: ChatTurn = {
      ...stub(async function* (signal) {
        seen = signal;
        yield "…";
        await new Promise((r) => signal.addEventListener("abort", r));
      }),
      usesKernel: () => kernel,
    };
    const sending = c.send("x", inputs(agent));
    await new Promise((r) => setTimeout(r, 0));
    await c.stop({ resultAction: async () => { throw new Error("unused"); }, researchPackage: async () => { throw new Error("unused"); }, cancelChat: async () => { cancelled += 1; return null; } });
    await sending;
    expect([seen!.aborted, cancelled, c.getState().messages[1].isCancelled]).toEqual([true, cancels, true]);
  });

  it("a stop over a streaming kernel turn also ends an older unfinished run of the chat, and shows it ended", async () => {
    const c = controller();
    const older = { runId: "r0", state: "blocked", interaction: { questionId: "q", status: "pending" } };
    await c.send("старое", inputs(stub(async function* (_s, meta) {
      meta.onFinalProjection?.({ content: "вопрос", agentRun: older, duration: 1, isCancelled: false, isError: false });
    })));
    const olderId = c.getState().messages[1].id;
    const agent: ChatTurn = {
      ...stub(async function* (signal) {
        yield "…";
        await new Promise((r) => signal.addEventListener("abort", r));
      }),
      usesKernel: () => true,
    };
    const sending = c.send("ответ", inputs(agent), { endedAssistantId: olderId });
    await new Promise((r) => setTimeout(r, 0));
    await c.stop({
      resultAction: async () => { throw new Error("unused"); },
      researchPackage: async () => { throw new Error("unused"); },
      cancelChat: async () => ({ id: "r0", chatId: "c", state: "cancelled", request: { assistantId: olderId }, turns: [], evidence: [], createdAt: new Date(0).toISOString() }),
    });
    await sending;
    expect(c.getState().messages.find((m) => m.id === olderId)).toMatchObject({ isCancelled: true, agentRun: { runId: "r0", state: "cancelled" } });
  });

  it("a message sent while the run is live steers it; a refused steer keeps the turn and shows why", async () => {
    const c = controller();
    const steered: string[] = [];
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const agent: ChatTurn = {
      ...stub(async function* (_signal, meta) {
        meta.onRun?.({ runId: "r1", state: "running" });
        yield "…";
        await held;
      }),
      canSteer: (run) => (run as { state?: string } | undefined)?.state === "running",
      steer: async (_run, text) => {
        steered.push(text);
        return text === "нельзя" ? { ok: false, message: "Уточнение недоступно или слишком большое. Текст сохранён." } : { ok: true, run: { id: "r1", state: "running", turns: [], evidence: [] } };
      },
    };
    const sending = c.send("задача", inputs(agent));
    await new Promise((r) => setTimeout(r, 0));
    expect(await c.send("и ещё вот это", inputs(agent))).toBe(true);
    expect(await c.send("нельзя", inputs(agent))).toBe(false);
    expect(c.getState().error).toBe("Уточнение недоступно или слишком большое. Текст сохранён.");
    expect(steered).toEqual(["и ещё вот это", "нельзя"]);
    expect(c.getState().messages.map((m) => m.role)).toEqual(["user", "assistant"]);
    release();
    await sending;
  });

  it("the model is told about an answer whose file edits were undone", async () => {
    const c = controller();
    const undone = { runId: "r0", state: "completed", fileCheckpoint: { id: "c1", status: "undone", fileCount: 2, restoredCount: 2 } };
    await c.send("первая", inputs(stub(async function* (_s, meta) {
      meta.onRun?.(undone);
      yield "сделано";
    })));
    let seen: unknown[] = [];
    await c.send("вторая", { ...inputs(stub(async function* () { yield "ok"; })), agent: { stream: (messages, signal, meta) => { seen = messages; return stub(async function* () { yield "ok"; }).stream(messages, signal, meta); }, pause: async () => false } });
    const id = c.getState().messages[1].id;
    expect(seen.at(-2)).toEqual({ role: "system", content: expect.stringContaining("отменены файловые правки ответа " + id + ". Восстановлено 2 из 2 файлов.") });
    expect(seen.at(-1)).toEqual({ role: "user", content: "вторая" });
  });

  it("an opened chat takes its saved runs in, and a live one it took over streams on in its own message", async () => {
    const c = controller();
    let meta: Parameters<ChatTurn["stream"]>[2] | null = null;
    const saved = [{ assistantId: "asst-9", recoveredAt: 5, content: "идёт", agentRun: { runId: "r9", state: "running", executor: "foreground" }, duration: null, isCancelled: false, isError: false, takenOver: true }];
    const agent: ChatTurn = {
      ...stub(async function* (_signal, m) {
        meta = m;
        yield " и закончено";
      }),
      savedRuns: async () => saved,
    };
    await c.restoreRuns(inputs(agent));
    expect(meta!.resume).toEqual({ runId: "r9" });
    expect(meta!.assistantId).toBe("asst-9");
    expect(c.getState().messages.map((m) => [m.id, m.content])).toEqual([["asst-9", "идёт и закончено"]]);
  });

  it("a reloaded chat that another page's late save reaches while it takes its run back drives the run on, and neither follows nor ends it", async () => {
    // the chat as the reloaded page read it: the answer's run at work
    const stored = [
      { id: "user-9", role: "user", content: "slow 200", timestamp: 1 },
      { id: "asst-9", role: "assistant", content: "s0 s1", timestamp: 2, agentRun: { runId: "r9", state: "running" } },
    ];
    let adopt: ((from: unknown[], to: unknown[]) => void) | null = null;
    const store = {
      readChatSync: () => stored,
      readChat: async () => stored,
      watch: (_key: string, fn: (from: unknown[], to: unknown[]) => void) => ((adopt = fn), () => undefined),
      writeChat: async () => true,
    } as unknown as ChatStore;
    const asked: string[] = [];
    let answerRuns: (runs: unknown[]) => void = () => undefined;
    const agent: ChatTurn = {
      ...stub(async function* (_signal, meta) {
        asked.push("stream " + JSON.stringify(meta.resume ?? null));
        yield " s2";
      }),
      savedRuns: () => new Promise((resolve) => (answerRuns = resolve as (runs: unknown[]) => void)),
      observeBackground: () => (asked.push("watching"), () => asked.push("stopped watching")),
      cancelRun: async (runId) => (asked.push("cancel " + runId), null),
    };
    const c = new ChatSessionController("k", "c", store, sched);
    const restored = c.restoreRuns(inputs(agent));
    // the page before stored the chat as it went away; its save reaches this page now
    adopt!(stored, [...stored]);
    answerRuns([{ assistantId: "asst-9", recoveredAt: 5, content: "s0 s1", agentRun: { runId: "r9", state: "running" }, duration: null, isCancelled: false, isError: false, takenOver: true }]);
    await restored;
    await until(() => !c.getState().isStreaming);
    expect(asked.filter((a) => a.startsWith("stream") || a.startsWith("cancel"))).toEqual(['stream {"runId":"r9"}']);
    expect(c.getState()).toMatchObject({ error: null, followingId: null });
    expect(c.getState().messages.at(-1)).toMatchObject({ id: "asst-9", content: "s0 s1 s2" });
  });

  it("a turn that lost its core keeps the answer as the run left it, still at work, and says why instead of failing it", async () => {
    const c = controller();
    await c.send("x", inputs(stub(async function* () {
      yield "часть";
      throw coreLostError();
    })));
    expect(c.getState()).toMatchObject({ error: CORE_LOST, runError: null, resumingId: c.getState().messages[1].id });
    expect(c.getState().messages[1]).toMatchObject({ content: "часть" });
    expect(c.getState().messages[1].isError).toBeFalsy();
  });

  describe("a run another page carries out", () => {
    const live = { assistantId: "asst-9", recoveredAt: 5, content: "идёт", agentRun: { runId: "r9", state: "running", revision: 3 }, duration: null, isCancelled: false, isError: false };
    const further = { ...live, content: "идёт дальше", agentRun: { ...live.agentRun, revision: 4 } };
    // an engine whose watcher of the chat's runs the test plays, and what it was asked
    function elsewhere(asked: string[]) {
      const watch: { handlers?: Parameters<NonNullable<ChatTurn["observeBackground"]>>[0] } = {};
      const agent: ChatTurn = {
        ...stub(async function* (_signal, meta) {
          asked.push("stream " + JSON.stringify(meta.resume ?? null));
          yield " и закончено";
        }),
        savedRuns: async () => [live],
        observeBackground: (handlers) => {
          watch.handlers = handlers;
          return () => asked.push("stopped watching");
        },
        canSteer: (run, far) => far === true && (run as { state?: string }).state === "running",
        steer: async (_run, text, far) => (asked.push(`steer ${text} ${far}`), { ok: true, run: { id: "r9", state: "running", turns: [], evidence: [] } }),
        pause: async (far) => (asked.push(`pause ${far}`), true),
      };
      return { agent, watch };
    }

    it("is followed when the chat opens: live here with its Stop, a message steers it, Stop pauses it, and it is taken over once that page is gone", async () => {
      const asked: string[] = [];
      const { agent, watch } = elsewhere(asked);
      const c = controller();
      await c.restoreRuns(inputs(agent));
      expect(asked).toEqual([]);
      expect(c.getState()).toMatchObject({ isStreaming: false, followingId: "asst-9", canSteer: true });
      expect(c.isLive()).toBe(true);
      expect(await c.send("уточнение", inputs(agent))).toBe(true);
      await c.stop(null);
      expect(asked).toEqual(["steer уточнение true", "pause true"]);
      watch.handlers!.onProjection(further);
      expect(c.getState().messages.map((m) => m.content)).toEqual(["идёт дальше"]);
      // the page that drove it went quiet: the kernel gave the run to this page, which drives it on
      watch.handlers!.onTakenOver!({ ...further, takenOver: true });
      await until(() => !c.getState().isStreaming && asked.length > 2);
      expect(asked.slice(2)).toEqual(['stream {"runId":"r9"}']);
      expect(c.getState().messages.map((m) => m.content)).toEqual(["идёт дальше и закончено"]);
      expect(c.getState().followingId).toBeNull();
    });

    it.each([
      ["the kernel refuses the new task beside it", new AgentError("active_run_conflict", "Kernel: active_run_conflict")],
      ["this page's client has the run already", new AgentError("active_run_conflict", "В этом чате уже выполняется задача.")],
    ])("takes a message sent at the same time as steering when %s, not as a failed answer", async (_name, conflict) => {
      const asked: string[] = [];
      const { agent } = elsewhere(asked);
      const racing: ChatTurn = {
        ...agent,
        stream: async function* () {
          throw conflict;
        },
      };
      const c = controller();
      expect(await c.send("второе сообщение", inputs(racing))).toBe(true);
      expect(asked).toEqual(["steer второе сообщение true"]);
      expect(c.getState()).toMatchObject({ runError: null, error: null, followingId: "asst-9" });
      expect(c.getState().messages.map((m) => [m.id, m.content])).toEqual([["asst-9", "идёт"]]);
    });

    // the other page's run ends while this page's refused task turns to it: the text stays in the
    // composer (the send is false) and the chat says why, not nothing
    const ended = { ...live, content: "готово", agentRun: { ...live.agentRun, state: "completed", revision: 4 } };
    const limited = { ...live, agentRun: { ...live.agentRun, steering: { items: Array.from({ length: 32 }, (_, i) => ({ id: `s${i}`, text: "t", revision: i + 1 })) } } };
    it.each([
      ["has ended by the time its runs are read", ended, STEER_TEXTS.ended, []],
      ["can take no more steering", limited, STEER_TEXTS.unavailable, ["идёт"]],
    ])("keeps a message sent at the same time, with the reason, when the run %s", async (_name, saved, reason, shown) => {
      const asked: string[] = [];
      const { agent } = elsewhere(asked);
      const racing: ChatTurn = {
        ...agent,
        savedRuns: async () => [saved],
        stream: async function* () {
          throw new AgentError("active_run_conflict", "Kernel: active_run_conflict");
        },
        canSteer: (run, far) => far === true && (run as { state?: string }).state === "running" && !(run as { steering?: unknown }).steering,
        steer: async (run, text, far) => (racing.canSteer!(run, far) ? agent.steer!(run, text, far) : { ok: false, message: STEER_TEXTS.unavailable }),
      };
      const c = controller();
      expect(await c.send("второе сообщение", inputs(racing))).toBe(false);
      expect(asked).toEqual([]);
      expect(c.getState()).toMatchObject({ error: reason, runError: null });
      expect(c.getState().messages.map((m) => m.content)).toEqual(shown);
    });
  });

  it("a chat whose saved runs cannot be read says so", async () => {
    const c = controller();
    await c.restoreRuns(inputs({ ...stub(async function* () {}), savedRuns: async () => { throw new Error("нет связи"); } }));
    expect(c.getState().error).toBe("Не удалось прочитать состояние агента: нет связи");
  });

  it.each<[string, ChatTurn["undoFiles"] | undefined, boolean, string | null]>([
    ["restored", async () => ({ content: "Готово.", agentRun: { runId: "r1", state: "completed", fileCheckpoint: { id: "c1", status: "undone", fileCount: 1, restoredCount: 1 } }, duration: 3, isCancelled: false, isError: false }), true, null],
    ["refused while the folder is busy", async () => { throw new AgentError("snapshot_workspace_busy", "busy"); }, false, "Сначала остановите активные задачи в этой папке."],
    ["refused by an unknown failure", async () => { throw new Error("сбой"); }, false, "Не удалось подтвердить отмену. Обновите состояние чата перед повторной попыткой."],
    ["without the kernel's undo", undefined, false, "Снимок этого ответа недоступен. Файлы не изменены."],
  ])("an undo of file edits that is %s", async (_name, undoFiles, ok, error) => {
    const c = controller();
    await c.send("правка", inputs(stub(async function* (_s, meta) {
      meta.onRun?.({ runId: "r1", state: "completed", fileCheckpoint: { id: "c1", status: "available", fileCount: 1 } });
      yield "Готово.";
    })));
    const id = c.getState().messages[1].id;
    expect(await c.undoFiles(id, inputs({ ...stub(async function* () {}), undoFiles }))).toBe(ok);
    expect(c.getState().error).toBe(error);
    expect((c.getState().messages[1].agentRun as { fileCheckpoint: { status: string } }).fileCheckpoint.status).toBe(ok ? "undone" : "available");
  });

  it("the model reads the history, then the notes on undone edits and done work, then the recall, then the question", async () => {
    const c = controller();
    const done = '<velquin-exec>{"id":"1","kind":"tool","status":"completed","command":"project_read_file"}</velquin-exec>';
    await c.send("первая", inputs(stub(async function* (_s, meta) {
      meta.onRun?.({ runId: "r0", state: "completed", fileCheckpoint: { id: "c1", status: "undone", fileCount: 1, restoredCount: 1 } });
      yield done + "Прочитал файл и всё поправил.";
    })));
    const seen: unknown[][] = [];
    const asked: string[] = [];
    const reading = (recall: TurnInputs["recall"]): TurnInputs => ({
      ...inputs({ stream: (messages, _signal, meta) => { seen.push(messages); return stub(async function* () { yield "ok"; }).stream(messages, _signal, meta); }, pause: async () => false }),
      recall,
    });
    await c.send("вторая", reading(async (text) => { asked.push(text); return "Из памяти: проект на Go."; }));
    expect(asked).toEqual(["вторая"]);
    expect(seen[0].slice(-4)).toEqual([
      { role: "system", content: expect.stringContaining("отменены файловые правки ответа") },
      { role: "system", content: "Что уже выполнено в этом разговоре (свежее — выше):\n1. инструмент project_read_file — успешно" },
      { role: "system", content: "Из памяти: проект на Go." },
      { role: "user", content: "вторая" },
    ]);
    // a memory that fails gives no recall; a retry asks for none
    await c.send("третья", reading(async () => { throw new Error("memory is down"); }));
    expect(seen[1].at(-2)).toMatchObject({ role: "system", content: expect.stringContaining("Что уже выполнено") });
    await c.retry(c.getState().messages[0].id, reading(async (text) => { asked.push(text); return "лишнее"; }));
    expect(asked).toEqual(["вторая"]);
  });

  it("names the paths of the text and the attachments as the user record's sources", async () => {
    const c = controller();
    let meta: Parameters<ChatTurn["stream"]>[2] | null = null;
    await c.send("Прочитай ./docs/a.md и `/etc/hosts`. Не трогай /tmp/x.", { ...inputs(stub(async function* (_s, m) { meta = m; yield "ok"; })), cwd: "/p" }, {
      attachments: [{ id: "f1", name: "b.txt", path: "/home/u/b.txt" }, { id: "f2", name: "c.png", path: null }],
    });
    const sources = [{ id: "source-1", path: "/p/docs/a.md" }, { id: "source-2", path: "/etc/hosts" }, { id: "source-3", path: "/home/u/b.txt" }];
    expect(c.getState().messages[0].sourcePaths).toEqual(sources);
    expect((meta as unknown as { sourcePaths: unknown }).sourcePaths).toEqual(sources);
  });
});

describe("saved runs over a retried answer", () => {
  const key = messageKey("acc", "c");
  const saved = (runId: string, startedAt: number) => ({ assistantId: "asst-2", recoveredAt: startedAt, content: "старый ответ " + runId, agentRun: { runId, state: "completed", startedAt }, duration: 4, isCancelled: false, isError: false });
  const opened = (answer: Record<string, unknown>) => {
    localStorage.setItem(key, JSON.stringify([{ id: "user-1", role: "user", content: "вопрос", timestamp: 1 }, { id: "asst-2", role: "assistant", timestamp: 2, ...answer }]));
    return new ChatSessionController(key, "c", new ChatStore(() => ({})), sched);
  };
  it.each([
    ["a run older than the retried answer leaves it alone", { content: "новый ответ", generationStartedAt: 5000 }, saved("r-old", 1000), "новый ответ"],
    ["the answer's own run still lays itself over it", { content: "частично", generationStartedAt: 5000, agentRun: { runId: "r-old" } }, saved("r-old", 1000), "старый ответ r-old"],
    ["a run of the retry itself, started after the answer began, wins", { content: "пусто", generationStartedAt: 5000, agentRun: { runId: "r-old" } }, saved("r-new", 4999), "старый ответ r-new"],
    ["a stored answer without its start time reads as before", { content: "как было" }, saved("r-old", 1000), "старый ответ r-old"],
  ])("%s", async (_name, answer, run, content) => {
    const c = opened(answer);
    await c.restoreRuns(inputs({ ...stub(async function* () {}), savedRuns: async () => [run] }));
    expect(c.getState().messages[1].content).toBe(content);
  });
});

describe("a stored answer whose run was working when the chat was saved", () => {
  const key = messageKey("acc", "c-live");
  const opened = (agentRun: Record<string, unknown>) => {
    localStorage.setItem(key, JSON.stringify([
      { id: "user-1", role: "user", content: "вопрос", timestamp: 1 },
      // saved seconds before the page went away: the task-definition step still in progress
      { id: "asst-2", role: "assistant", timestamp: 2, content: '<velquin-exec>{"id":"phase:r1:contract","kind":"phase","phase":"contract","status":"inProgress"}</velquin-exec>', agentRun },
    ]));
    return new ChatSessionController(key, "c-live", new ChatStore(() => ({})), sched);
  };
  const running = { runId: "r1", state: "running", executor: "background-v1" };

  it.each<[string, Record<string, unknown>, string | null]>([
    ["a running run reads as going on", running, "asst-2"],
    ["a queued one too", { ...running, state: "queued" }, "asst-2"],
    ["a finished run reads as it ended", { ...running, state: "completed" }, null],
    ["a paused run reads as paused", { ...running, interruption: { status: "paused" } }, null],
    ["a run waiting for the user's answer reads as waiting", { ...running, state: "blocked", interaction: { status: "pending" } }, null],
  ])("%s until the kernel is asked", (_name, agentRun, resuming) => {
    expect(opened(agentRun).getState().resumingId).toBe(resuming);
  });

  const observed = { stream: () => { throw new Error("a background run is not streamed"); }, pause: async () => false, observeBackground: () => () => undefined };
  it.each<[string, TurnInputs | null, string | null, string | null]>([
    ["the kernel's run is laid over it and followed", inputs({ ...observed, savedRuns: async () => [{ assistantId: "asst-2", recoveredAt: 2, content: "идёт", agentRun: running, duration: null, isCancelled: false, isError: false }] }), "asst-2", null],
    ["the kernel knows no run of it", inputs({ ...observed, savedRuns: async () => [] }), null, null],
    ["the kernel cannot be read", inputs({ ...observed, savedRuns: async () => { throw new Error("нет связи"); } }), null, "Не удалось прочитать состояние агента: нет связи"],
    ["there is no model to drive it", null, null, null],
  ])("stops reading as going on once %s", async (_name, turnInputs, following, error) => {
    const c = opened(running);
    await c.restoreRuns(turnInputs);
    expect(c.getState()).toMatchObject({ resumingId: null, followingId: following, error });
  });
});

describe("a chat reopened while its run streamed (a reload mid-answer)", () => {
  const live = (content: string) => [{ assistantId: "asst-2", recoveredAt: 2, content, agentRun: { runId: "r1", state: "running", executor: "background-v1" }, duration: null, isCancelled: false, isError: false, takenOver: true }];
  const reopened = (name: string, content: string, scheduler: Scheduler = sched) => {
    const key = messageKey("acc", name);
    localStorage.setItem(key, JSON.stringify([
      { id: "user-1", role: "user", content: "расскажи", timestamp: 1 },
      { id: "asst-2", role: "assistant", timestamp: 2, content, agentRun: { runId: "r1", state: "running", executor: "background-v1" } },
    ]));
    return new ChatSessionController(key, name, new ChatStore(() => ({})), scheduler);
  };
  // resolves once the chat's state, as its listeners are told it, holds
  const stateWhere = (c: ChatSessionController, holds: (state: ReturnType<ChatSessionController["getState"]>) => boolean) =>
    new Promise<void>((resolve) => {
      if (holds(c.getState())) return resolve();
      const stop = c.subscribe(() => {
        if (!holds(c.getState())) return;
        stop();
        resolve();
      });
    });
  const gate = () => {
    let open!: () => void;
    const opened = new Promise<void>((r) => (open = r));
    return { open, opened };
  };

  it.each([
    ["while the run is taken back", true],
    // the page's restore comes a moment after the message, as an effect after the click
    ["before the chat began to take the run back", false],
  ])("takes a message sent %s as it would before the reload: it steers the run", async (_when, restoreFirst) => {
    const c = reopened("c-steer-" + restoreFirst, "s0 s1 ");
    const read = gate();
    const end = gate();
    const steered: string[] = [];
    const streams: Array<Parameters<ChatTurn["stream"]>[2]> = [];
    let looks = 0;
    const agent: ChatTurn = {
      ...stub(async function* (_signal, meta) {
        streams.push(meta);
        meta.onRun?.({ runId: "r1", state: "running", executor: "background-v1" });
        yield "s2 ";
        await end.opened;
      }),
      savedRuns: async () => (looks++, await read.opened, live("s0 s1 ")),
      canSteer: (run) => (run as { runId?: string } | undefined)?.runId === "r1",
      steer: async (_run, text) => (steered.push(text), { ok: true, run: {} as never }),
    };
    const restored = restoreFirst ? c.restoreRuns(inputs(agent)) : null;
    const sent = c.submit("ещё вопрос", inputs(agent));
    const late = restoreFirst ? null : c.restoreRuns(inputs(agent));
    read.open();
    expect(await sent).toBe(true);
    expect(steered).toEqual(["ещё вопрос"]);
    // one turn, the taken-back run's: no new task was started beside it, and the kernel asked once
    expect(streams.map((m) => m.resume)).toEqual([{ runId: "r1" }]);
    expect(c.getState().messages.filter((m) => m.role === "user")).toHaveLength(1);
    expect(looks).toBe(1);
    expect(c.getState()).toMatchObject({ isStreaming: true, streamingId: "asst-2" });
    end.open();
    await Promise.all([restored, late]);
  });

  it.each<[string, string, string, string | undefined, string[], string[]]>([
    ["goes on from the words the run holds", "s0 s1 ", "s0 s1 ", undefined, ["s2 "], ["s0 s1 ", "s0 s1 s2 "]],
    ["asks its step again: the words shown stay until the new answer has come as far", "s0 s1 ", "", undefined, ["s0 ", "s1 ", "s2 "], ["s0 s1 ", "s0 s1 ", "s0 s1 ", "s0 s1 s2 "]],
    ["shows the words the core kept of the cut step, newer than the chat saved", "s0 ", "", "s0 s1 s2 ", ["новое ", "слово"], ["s0 s1 s2 ", "s0 s1 s2 ", "новое слово"]],
    ["shows what the chat saved where the core kept fewer words", "s0 s1 s2 ", "", "s0 ", ["s0 ", "s1 s2 s3 "], ["s0 s1 s2 ", "s0 s1 s2 ", "s0 s1 s2 s3 "]],
    ["counts the words read, not the activity lines the chat saved beside fewer of them", `<velquin-exec>${JSON.stringify({ id: "phase:r1:contract", kind: "phase", summary: "x".repeat(400) })}</velquin-exec>s0 `, "", "s0 s1 s2 ", ["s0 ", "s1 ", "s2 s3 "], ["s0 s1 s2 ", "s0 s1 s2 ", "s0 s1 s2 ", "s0 s1 s2 s3 "]],
  ])("%s", async (_name, shown, content, keptWords, pieces, states) => {
    // every piece reaches the screen at once
    const instant: Scheduler = { ...sched, timeout: (fn) => (fn(), setTimeout(() => undefined, 0)) };
    const c = reopened("c-words-" + states.join("|").length + content.length, shown, instant);
    const gates = pieces.map(() => gate());
    const end = gate();
    const agent: ChatTurn = {
      ...stub(async function* () {
        for (let i = 0; i < pieces.length; i++) {
          await gates[i].opened;
          yield pieces[i];
        }
        await end.opened;
      }),
      savedRuns: async () => live(content).map((p) => ({ ...p, ...(keptWords ? { keptWords } : {}) })),
    };
    const restored = c.restoreRuns(inputs(agent));
    const answer = () => c.getState().messages.find((m) => m.id === "asst-2")?.content;
    await stateWhere(c, (state) => state.isStreaming);
    const seen = [answer()];
    for (let i = 0; i < pieces.length; i++) {
      gates[i].open();
      // the piece is on screen once the turn waits for the next gate
      await new Promise((r) => setTimeout(r, 0));
      seen.push(answer());
    }
    expect(seen).toEqual(states);
    end.open();
    await restored;
  });
  it("failed by the page before as it went away, goes on unfailed from the words it had shown", async () => {
    const key = messageKey("acc", "c-failed");
    localStorage.setItem(key, JSON.stringify([
      { id: "user-1", role: "user", content: "расскажи", timestamp: 1 },
      { id: "asst-2", role: "assistant", timestamp: 2, content: "s0 s1 s2\n\nОшибка: Failed to fetch", isError: true, errorMessage: "Failed to fetch", agentRun: { runId: "r1", state: "running", executor: "background-v1" } },
    ]));
    const c = new ChatSessionController(key, "c-failed", new ChatStore(() => ({})), sched);
    const end = gate();
    const agent: ChatTurn = {
      ...stub(async function* () {
        await end.opened;
      }),
      savedRuns: async () => live("s0 "),
    };
    const restored = c.restoreRuns(inputs(agent));
    await stateWhere(c, (state) => state.isStreaming);
    expect(c.getState().messages[1]).toMatchObject({ content: "s0 s1 s2", isError: false });
    end.open();
    await restored;
  });

  it("stopped while it is taken back, is paused once it streams here, as before the reload, not ended", async () => {
    const c = reopened("c-stop", "s0 s1 ");
    const read = gate();
    const end = gate();
    const paused: string[] = [];
    let cancels = 0;
    const agent: ChatTurn = {
      ...stub(async function* (signal, meta) {
        meta.onRun?.({ runId: "r1", state: "running", executor: "background-v1" });
        yield "s2 ";
        await end.opened;
      }, async () => (paused.push("r1"), true)),
      savedRuns: async () => (await read.opened, live("s0 s1 ")),
    };
    const restored = c.restoreRuns(inputs(agent));
    const refuse = async () => {
      throw new Error("unused");
    };
    const stopped = c.stop({ resultAction: refuse, researchPackage: refuse, cancelChat: async () => (cancels++, null) });
    read.open();
    await stopped;
    expect(paused).toEqual(["r1"]);
    expect(cancels).toBe(0);
    end.open();
    await restored;
  });

  it("that cannot go on here is ended, its message keeping the words it had shown", async () => {
    const c = reopened("c-ended", "s0 s1 ");
    const ended: string[] = [];
    const agent: ChatTurn = {
      ...stub(async function* () {
        throw new AgentError("resume_binding_changed", "Для продолжения выберите прежнюю модель и рабочую папку задачи.");
      }),
      savedRuns: async () => live(""),
      cancelRun: async (runId) => (ended.push(runId), { content: "s0 s1 ", agentRun: { runId, state: "cancelled" }, duration: 1, isCancelled: true, isError: false }),
    };
    await c.restoreRuns(inputs(agent));
    expect(ended).toEqual(["r1"]);
    expect(c.getState().messages.find((m) => m.id === "asst-2")).toMatchObject({ content: "s0 s1 ", isCancelled: true });
    expect(c.getState().error).toContain("Прерванная задача завершена");
  });
});

describe("an answer whose page goes away mid-run", () => {
  it("is kept as its run left it, not failed: the run goes on when the chat opens again", async () => {
    const key = messageKey("acc", "c-gone");
    const c = new ChatSessionController(key, "c-gone", new ChatStore(() => ({})), sched);
    await c.send("задача", inputs(stub(async function* (_signal, meta) {
      meta.onRun?.({ runId: "r1", state: "running" });
      yield "начало";
      throw new AgentError("page_leaving", "Страница закрывается.");
    })));
    const stored = JSON.parse(localStorage.getItem(key) ?? "[]").at(-1);
    expect(stored).toMatchObject({ content: "начало", agentRun: { runId: "r1", state: "running" } });
    expect(stored.isError).toBeUndefined();
    expect(c.getState()).toMatchObject({ error: null, runError: null });
    expect(new ChatSessionController(key, "c-gone", new ChatStore(() => ({})), sched).getState().resumingId).toBe(stored.id);
  });
});

describe("a Codex turn", () => {
  const question = (requestId: unknown, over: Partial<CodexQuestion> = {}) => {
    const answers: string[] = [];
    let open = true;
    const q: CodexQuestion = {
      requestId, threadId: "t1", turnId: "u1", dynamic: true, question: "Какую ветку?", options: [{ label: "main" }], questionIds: [],
      get open() { return open; },
      respond: async (text) => { answers.push(text); open = false; },
      refuse: async () => { open = false; },
      ...over,
    };
    return { q, answers, close: () => (open = false) };
  };
  const codexInputs = (agent: ChatTurn): TurnInputs => ({ ...inputs(agent), turn: { model: "codex:gpt", provider: "codex" } });

  it("asks in its answer; the next message answers it there and the turn goes on to its end", async () => {
    const c = controller();
    const { q, answers } = question(7);
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const sending = c.send("сделай", codexInputs(stub(async function* () {
      yield "Смотрю.";
      c.codexAsked(q);
      await held;
      yield " Готово.";
    })));
    await new Promise((r) => setTimeout(r, 0));
    expect(c.getState().codexQuestionId).toBe("7");
    expect(c.getState().messages[1].codexRun).toMatchObject({ state: "blocked", interaction: { questionId: "7", status: "pending" }, questions: [{ id: "7", status: "pending" }] });
    expect(await c.send("main", null, { answerQuestionId: "7" })).toBe(true);
    expect(answers).toEqual(["main"]);
    expect(c.getState().messages.map((m) => m.role)).toEqual(["user", "assistant"]);
    expect(c.getState().messages[1].codexRun).toMatchObject({ state: "running", interaction: null, questions: [{ id: "7", status: "answered", answer: "main" }] });
    release();
    await sending;
    expect(c.getState().messages[1]).toMatchObject({ content: "Смотрю. Готово.", codexRun: { state: "completed" } });
  });

  it("a question Codex took back is not answered, and the turn's end leaves nothing waiting", async () => {
    const c = controller();
    const { q, answers, close } = question("q-1");
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const sending = c.send("сделай", codexInputs(stub(async function* (signal) {
      c.codexAsked(q);
      await Promise.race([held, new Promise((r) => signal.addEventListener("abort", r))]);
    })));
    await new Promise((r) => setTimeout(r, 0));
    close();
    expect(await c.send("main", null, { answerQuestionId: "q-1" })).toBe(false);
    expect(answers).toEqual([]);
    expect(c.getState().error).toBe("Вопрос уже закрыт или относится к другой задаче. Обновите чат.");
    expect(c.getState().codexQuestionId).toBeNull();
    c.cancel();
    release();
    await sending;
    expect(c.getState().messages[1]).toMatchObject({ isCancelled: true, codexRun: { state: "cancelled", questions: [{ status: "superseded" }] } });
  });

  it("left running by a closed page, it ends cancelled when the chat is loaded; a turn this page drives stays live", async () => {
    const key = messageKey("acc", "codex");
    const stored = {
      id: "asst-2", role: "assistant", content: "Смотрю.", timestamp: 2,
      codexRun: { engine: "codex", state: "blocked", interaction: { questionId: "7", status: "pending" }, questions: [{ id: "7", question: "?", options: [], status: "pending" }, { id: "6", question: "?", options: [], status: "answered", answer: "да" }] },
    };
    localStorage.setItem(key, JSON.stringify([{ id: "user-1", role: "user", content: "сделай", timestamp: 1 }, stored]));
    const reopened = new ChatSessionController(key, "codex", new ChatStore(() => ({})), sched).getState().messages[1];
    expect(reopened).toMatchObject({ isCancelled: true, codexRun: { state: "cancelled", interaction: null, questions: [{ id: "7", status: "superseded" }, { id: "6", status: "answered" }] } });

    localStorage.clear();
    const store = new ChatStore(() => ({}));
    const running = new ChatSessionController(key, "codex", store, sched);
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const sending = running.send("сделай", codexInputs(stub(async function* () {
      yield "Смотрю.";
      await held;
    })));
    await new Promise((r) => setTimeout(r, 0));
    await running.save();
    const second = new ChatSessionController(key, "codex", store, sched).getState().messages[1];
    expect(second).toMatchObject({ codexRun: { state: "running" } });
    expect(second.isCancelled).toBeUndefined();
    release();
    await sending;
  });
});
