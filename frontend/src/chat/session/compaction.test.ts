import { describe, expect, it } from "vitest";
import { exchanges, insertCompaction, joinSummaries, overflowsWindow, packParts, partOutputCap, partPrompt, planCompaction, SUMMARY_INSTRUCTION } from "./compaction";
import { ChatSessionController, type TurnInputs } from "./sessionController";
import { ChatStore } from "./chatStore";
import { historyBudgetFor, type ChatMessage } from "./history";
import type { Tokenizer } from "../../agent/agent";

const m = (i: number, role: ChatMessage["role"], size = 1000): ChatMessage => ({ id: `${role}-${i}`, role, content: (role === "user" ? "в" : "о").repeat(size), timestamp: i });
const turns = (n: number, size = 1000) => Array.from({ length: n }, (_, i) => [m(i, "user", size), m(i, "assistant", size)]).flat();

describe("what compaction folds", () => {
  it("has nothing to do with five messages", () => expect(planCompaction(turns(3).slice(0, 5), 1000)).toBeNull());

  it("keeps the newest messages within 35 % of the history budget and folds the rest", () => {
    // budget 16,000 → 5,600 characters kept: five messages of 1,000, then one more to start on a question
    const list = turns(10);
    const plan = planCompaction(list, 16_000)!;
    expect(plan.source.map((x) => x.id)).toEqual(list.slice(0, 14).map((x) => x.id));
    expect(plan).toMatchObject({ replacedCount: 14, insertAt: 14, beforeId: "assistant-6" });
  });

  it("starts after the previous entry and counts what it replaced", () => {
    const previous: ChatMessage = { id: "compact-1", role: "compaction", content: "раньше", timestamp: 0, replacedCount: 8 };
    const list = [...turns(4), previous, ...turns(8)];
    const plan = planCompaction(list, 2000)!;
    expect(plan.source[0]).toBe(previous);
    expect(plan.replacedCount).toBe(plan.source.length - 1 + 8);
    expect(plan.insertAt).toBe(9 + plan.source.length - 1);
  });

  it("has nothing to do when all but the newest message would go, or all fit", () => {
    expect(planCompaction(turns(5, 10), 100_000)).toBeNull();
    expect(planCompaction(turns(5, 5000), 1000)).toBeNull();
  });

  it("places the entry only while the record before its place is unchanged", () => {
    const list = turns(10);
    const plan = planCompaction(list, 16_000)!;
    const entry: ChatMessage = { id: "compact-9", role: "compaction", content: "сводка", timestamp: 9 };
    expect(insertCompaction(list, plan, entry)[plan.insertAt]).toBe(entry);
    const changed = list.filter((x) => x.id !== "assistant-6");
    expect(insertCompaction(changed, plan, entry)).toBe(changed);
  });
});

describe("the summary request", () => {
  it("groups exchanges by question, marks an earlier summary and drops failed answers", () => {
    const source: ChatMessage[] = [
      { id: "c", role: "compaction", content: "было", timestamp: 0 },
      { id: "u1", role: "user", content: "вопрос", timestamp: 1 },
      { id: "a1", role: "assistant", content: "<think>x</think>ответ", timestamp: 2 },
      { id: "a2", role: "assistant", content: "сбой", isError: true, timestamp: 3 },
      { id: "u2", role: "user", content: "ещё", timestamp: 4 },
    ];
    expect(exchanges(source)).toEqual([
      "[Краткое содержание ещё более ранней части разговора — его тоже нужно учесть]\nбыло",
      "Пользователь: вопрос\n\nАссистент: ответ",
      "Пользователь: ещё",
    ]);
  });

  it("wraps the dialogue, then the instruction, then the focus", () => {
    expect(partPrompt(["Пользователь: а"], " пути ")).toBe(
      "Ниже приведена часть диалога. После неё — задание.\n\n=== НАЧАЛО ДИАЛОГА ===\nПользователь: а\n=== КОНЕЦ ДИАЛОГА ===\n\n" +
        SUMMARY_INSTRUCTION + "\n\nОсобое внимание удели: пути",
    );
  });

  it.each([
    [undefined, 1024],
    [400, 256],
    [32_768, 4096],
    [8192, 2048],
  ])("a window of %s tokens gives parts an output cap of %s", (ctx, cap) => expect(partOutputCap(ctx)).toBe(cap));

  it("splits into parts that fit the window and never sends one oversized", () => {
    const texts = Array.from({ length: 12 }, (_, i) => "Пользователь: " + String(i).repeat(3000));
    const parts = packParts(texts, null, 8192);
    expect(parts.length).toBeGreaterThan(1);
    expect(parts.join("").split("=== НАЧАЛО ДИАЛОГА ===").length - 1).toBe(parts.length);
    const huge = packParts(["Пользователь: " + "ж".repeat(200_000)], null, 4096);
    expect(huge).toHaveLength(1);
    expect(huge[0].length).toBeLessThan(20_000);
  });

  it("heads several part summaries and calls empty answers nothing", () => {
    expect(joinSummaries(["один", "два"])).toBe("— часть 1 из 2 —\nодин\n\n— часть 2 из 2 —\nдва");
    expect(joinSummaries(["одна"])).toBe("одна");
    expect(joinSummaries([" ", ""])).toBe("");
  });
});

describe("compacting a chat", () => {
  const immediate = { frame: (fn: () => void) => fn(), timeout: (fn: () => void) => setTimeout(fn, 0), clear: (t: ReturnType<typeof setTimeout>) => clearTimeout(t), now: () => 5000 };

  it("asks the model once per part at temperature 0.2 without tools and inserts the summary", async () => {
    const store = new ChatStore(() => ({}));
    const controller = new ChatSessionController(null, "c1", store, immediate);
    const seen: Array<Record<string, unknown>> = [];
    const inputs = {
      client: {
        async *chatStream(o: Record<string, unknown>) {
          seen.push(o);
          yield "<think>думаю</think>";
          yield "Сводка.";
        },
      },
      turn: { model: "m", contextSize: 32_768, tools: [{ name: "x", description: "", parameters: {} }], supportsTools: true },
      systemPrompts: [],
      historyCharBudget: 16_000,
    } as unknown as TurnInputs;
    (controller as unknown as { state: { messages: ChatMessage[] } }).state.messages = turns(10);
    const id = await controller.compact("пути", inputs);
    expect(id).toBe("compact-5000");
    expect(seen).toHaveLength(1);
    expect(seen[0]).toMatchObject({ temperature: 0.2, max_tokens: 4096, tools: [], supportsTools: false });
    const list = controller.getState().messages;
    expect(list[14]).toMatchObject({ role: "compaction", content: "Сводка.", replacedCount: 14, focus: "пути" });
    expect(list).toHaveLength(21);
  });

  it("says there is nothing to compact in a short chat", async () => {
    const controller = new ChatSessionController(null, "c2", new ChatStore(() => ({})), immediate);
    await expect(controller.compact(null, { client: {}, turn: { model: "m" }, systemPrompts: [], historyCharBudget: 1000 } as unknown as TurnInputs)).rejects.toThrow(
      "Сжимать пока нечего: разговор целиком помещается в окно модели.",
    );
  });
});

describe("compaction before a send", () => {
  const immediate = { frame: (fn: () => void) => fn(), timeout: (fn: () => void) => setTimeout(fn, 0), clear: (t: ReturnType<typeof setTimeout>) => clearTimeout(t), now: () => 7000 };

  // summaries are asked at temperature 0.2; the turn itself at the chat's temperature
  function recordingClient(summary: () => AsyncGenerator<string>) {
    const calls: Array<{ summary: boolean; messages: Array<{ role: string; content: unknown }> }> = [];
    const client = {
      chatStream(o: { temperature?: number; messages: Array<{ role: string; content: unknown }> }) {
        const isSummary = o.temperature === 0.2;
        calls.push({ summary: isSummary, messages: o.messages });
        return isSummary
          ? summary()
          : (async function* () {
              yield "ответ модели";
            })();
      },
    };
    return { client, calls };
  }
  const setup = (messages: ChatMessage[], summary: () => AsyncGenerator<string>) => {
    const controller = new ChatSessionController(null, "auto", new ChatStore(() => ({})), immediate);
    (controller as unknown as { state: { messages: ChatMessage[] } }).state.messages = messages;
    const { client, calls } = recordingClient(summary);
    const inputs = { client, turn: { model: "m", contextSize: 32_768, temperature: 0.7 }, systemPrompts: [], historyCharBudget: 16_000 } as unknown as TurnInputs;
    return { controller, calls, inputs };
  };
  const summaryOk = async function* () {
    yield "Сводка ранней части.";
  };

  it("summarises a history over the budget first, and the model reads the summary instead", async () => {
    const { controller, calls, inputs } = setup(turns(10), summaryOk); // 20,000 characters
    await controller.send("новый вопрос", inputs);
    expect(calls.map((c) => c.summary)).toEqual([true, false]);
    const list = controller.getState().messages;
    expect(list[14]).toMatchObject({ role: "compaction", content: "Сводка ранней части.", replacedCount: 14, focus: null });
    expect(list.slice(-2).map((m) => m.role)).toEqual(["user", "assistant"]);
    expect(list[list.length - 1].content).toBe("ответ модели");
    const sent = calls[1].messages;
    expect(sent[0]).toEqual({ role: "system", content: "Краткое содержание предыдущей части разговора:\n\nСводка ранней части." });
    expect(sent).toHaveLength(1 + 6 + 1);
    expect(controller.getState()).toMatchObject({ compacting: false, compactionProgress: null, error: null });
  });

  it.each<[string, ChatMessage[], (c: ChatSessionController, i: TurnInputs) => Promise<unknown>]>([
    ["a history within the budget", turns(7), (c, i) => c.send("вопрос", i)],
    ["a retry", turns(10), (c, i) => c.retry("user-9", i)],
  ])("leaves %s alone and only cuts what the model reads", async (_name, messages, act) => {
    const { controller, calls, inputs } = setup(messages, summaryOk);
    await act(controller, inputs);
    expect(calls.map((c) => c.summary)).toEqual([false]);
    expect(controller.getState().messages.some((m) => m.role === "compaction")).toBe(false);
    const chars = calls[0].messages.reduce((n, m) => n + String(m.content).length, 0);
    expect(chars).toBeLessThanOrEqual(16_000);
  });

  // a local model counts this text at half a token a character: 14,000 of them fill its window
  it("summarises first a local model's history within the budget's characters but over its tokens", async () => {
    const { controller, calls, inputs } = setup(turns(7), summaryOk);
    await controller.send("новый вопрос", { ...inputs, historyTokenizer: "local" });
    expect(calls.map((c) => c.summary)).toEqual([true, false]);
    expect(controller.getState().messages.some((m) => m.role === "compaction")).toBe(true);
    const chars = calls[1].messages.reduce((n, m) => n + String(m.content).length, 0);
    expect(chars).toBeLessThanOrEqual(Math.floor(16_000 / 1.75));
  });

  // the last request's prompt held the system prompts and tools as well: the next one would not fit
  it("summarises first a history within its characters whose next request would overflow the window", async () => {
    const list = turns(7, 500);
    list[13] = { ...list[13], contextBudget: { promptTokens: 23_000, contextSize: 32_768, outputTokens: 8192, safetyTokens: 1639, requestId: "r" } };
    const { controller, calls, inputs } = setup(list, summaryOk);
    await controller.send("новый вопрос", inputs);
    expect(calls.map((c) => c.summary)).toEqual([true, false]);
    expect(controller.getState().messages.some((m) => m.role === "compaction")).toBe(true);
  });

  it.each<[string, Record<string, unknown> | undefined, boolean]>([
    ["no budget reported", undefined, false],
    ["a budget without its window", { promptTokens: 30_000 }, false],
    ["room left for the answer and the question", { promptTokens: 20_000, contextSize: 32_768, outputTokens: 8192, safetyTokens: 1639 }, false],
    ["the answer and the question over the window", { promptTokens: 22_500, contextSize: 32_768, outputTokens: 8192, safetyTokens: 1639 }, true],
  ])("the next request with %s overflows the window: %s", (_name, contextBudget, expected) => {
    const answer: ChatMessage = { id: "a", role: "assistant", content: "w1 ".repeat(700), timestamp: 2, ...(contextBudget ? { contextBudget } : {}) };
    expect(overflowsWindow([m(1, "user", 10), answer], "следующий вопрос", "local")).toBe(expected);
  });

  it.each<[string, string, Tokenizer | undefined, number]>([
    ["no tokenizer named", "о", undefined, 16_000],
    ["Latin text, local", "a", "local", Math.floor(16_000 / 1.05)],
    ["Cyrillic text, local", "о", "local", Math.floor(16_000 / 1.75)],
    ["Cyrillic text, cloud", "о", "cloud", Math.floor(16_000 / (0.345 * 3.5))],
  ])("a history budget of 16,000 characters holds for %s", (_name, letter, tokenizer, expected) => {
    const history = [{ id: "u", role: "user" as const, content: letter.repeat(5000), timestamp: 1 }];
    expect(historyBudgetFor(history, 16_000, tokenizer)).toBe(expected);
    expect(historyBudgetFor([], 16_000, tokenizer)).toBe(16_000);
  });

  it("goes on with the cut history when the summary fails, and says so", async () => {
    const { controller, calls, inputs } = setup(turns(10), async function* () {
      throw new Error("сервер занят");
    });
    await controller.send("новый вопрос", inputs);
    expect(calls.map((c) => c.summary)).toEqual([true, false]);
    const state = controller.getState();
    expect(state.error).toBe("Не удалось сжать историю, старые сообщения обрезаны: сервер занят");
    expect(state.messages.some((m) => m.role === "compaction")).toBe(false);
    expect(state.messages[state.messages.length - 1]).toMatchObject({ content: "ответ модели" });
    expect(state.messages[state.messages.length - 1].isError).toBeUndefined();
  });

  it("shows progress while it writes, and stopping then cancels the send", async () => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const { controller, calls, inputs } = setup(turns(10), async function* () {
      await held;
      yield "поздно";
    });
    const sending = controller.send("новый вопрос", inputs);
    await new Promise((r) => setTimeout(r, 0));
    expect(controller.getState()).toMatchObject({ compacting: true, isStreaming: true });
    controller.cancel();
    release();
    await sending;
    const state = controller.getState();
    expect(calls.map((c) => c.summary)).toEqual([true]);
    expect(state.compacting).toBe(false);
    expect(state.messages.some((m) => m.role === "compaction")).toBe(false);
    expect(state.messages[state.messages.length - 1]).toMatchObject({ role: "assistant", isCancelled: true });
  });
});
