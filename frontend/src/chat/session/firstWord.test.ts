import { describe, expect, it } from "vitest";
import { ChatStore } from "./chatStore";
import { ChatSessionController, type TurnInputs } from "./sessionController";
import { afterFirstWord } from "./firstWord";
import type { ModelClient } from "../../model/modelClient";
import { execSegment } from "../../model/activityText";

const tick = () => new Promise((r) => setTimeout(r, 0));

// A model whose pieces come one by one, each when the test lets it; `fail` ends it with an error.
function gatedModel(pieces: string[], fail?: Error) {
  const gates: Array<() => void> = [];
  const client = {
    async *chatStream() {
      for (const piece of pieces) {
        await new Promise<void>((r) => gates.push(r));
        yield piece;
      }
      await new Promise<void>((r) => gates.push(r));
      if (fail) throw fail;
    },
  } as unknown as ModelClient;
  return { client, next: async () => (gates.shift()?.(), tick()) };
}

const PHASE_LINE = execSegment({ id: "phase:run-1:contract", kind: "phase", phase: "contract", command: "velquin_phase", status: "inProgress" });

const inputs = (client: ModelClient): TurnInputs => ({ client, turn: { model: "m" }, systemPrompts: [], historyCharBudget: 16_000 });
const controller = () => new ChatSessionController(null, "c", new ChatStore(() => ({})), { frame: (fn) => fn(), timeout: (fn) => setTimeout(fn, 0), clear: (t) => clearTimeout(t), now: () => 1000 });

describe("work that waits for the answer's first word", () => {
  it.each([
    ["the first words arrive", ["  ", "Привет"], undefined, 2],
    ["a task's phase line comes before the words", [PHASE_LINE, "Привет"], undefined, 2],
    ["the answer ends without a word", [], undefined, 1],
    ["the answer fails before its first word", [], new Error("нет связи"), 1],
  ])("runs once %s, not at the send", async (_, pieces, fail, stepsBefore) => {
    const c = controller();
    const model = gatedModel(pieces, fail);
    let runs = 0;
    const sending = c.send("вопрос", inputs(model.client), { onAccepted: () => afterFirstWord(c, () => runs++) });
    await tick();
    for (let i = 0; i < stepsBefore; i++) {
      // what the listener left for a task of its own has run by now
      await tick();
      expect(runs).toBe(0);
      await model.next();
    }
    await model.next();
    await sending;
    await tick();
    expect(runs).toBe(1);
  });

  it("runs after the frame that draws the first word, not inside it", async () => {
    const frames: Array<() => void> = [];
    const c = new ChatSessionController(null, "c", new ChatStore(() => ({})), { frame: (fn) => frames.push(fn), timeout: (fn) => setTimeout(fn, 0), clear: (t) => clearTimeout(t), now: () => 1000 });
    const model = gatedModel(["Привет"]);
    let runs = 0;
    const sending = c.send("вопрос", inputs(model.client), { onAccepted: () => afterFirstWord(c, () => runs++) });
    await tick();
    await model.next();
    expect(frames.length).toBeGreaterThan(0);
    for (const draw of frames.splice(0)) draw();
    expect(c.getState().messages.at(-1)?.content).toBe("Привет");
    expect(runs).toBe(0);
    await tick();
    expect(runs).toBe(1);
    await model.next();
    for (const draw of frames.splice(0)) draw();
    await sending;
  });

  it("runs at once when the chat is not streaming an answer", () => {
    let runs = 0;
    afterFirstWord(controller(), () => runs++);
    expect(runs).toBe(1);
  });
});
