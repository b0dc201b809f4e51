import { afterEach, describe, expect, it } from "vitest";
import { setHostForTests, type Host, type HostEvent } from "../../platform/host";
import { nativeDictation, type DictationEvent } from "./dictation";

// A core whose worker is still finishing an earlier session when this start reaches it: the
// earlier session's last events go out on the same event stream before this start's "starting".
function coreWith(before: DictationEvent[], after: DictationEvent[]) {
  let handler: ((e: HostEvent) => void) | null = null;
  const emit = (payload: DictationEvent) => handler?.({ event: "dictation-event", payload });
  const fake: Host = {
    kind: "browser",
    invoke: async (cmd) => {
      if (cmd === "dictation_start") for (const e of [...before, { type: "status", state: "starting" }, ...after]) emit(e);
      return null;
    },
    listen: async (_event, h) => {
      handler = h;
      return async () => void (handler = null);
    },
  };
  setHostForTests(fake);
}

afterEach(() => setHostForTests(null));

describe("the core's dictation as one composer's session", () => {
  const earlier: DictationEvent[] = [
    { type: "final", text: "the last phrase of the session before" },
    { type: "status", state: "stopped" },
    { type: "error", message: "microphone_unavailable" },
  ];
  it.each([
    ["a language without a model", [{ type: "error", message: "language_pack_missing" }, { type: "status", state: "stopped" }]],
    ["speech heard", [{ type: "status", state: "listening" }, { type: "partial", text: "i want" }, { type: "final", text: "i want to go home" }]],
  ] as Array<[string, DictationEvent[]]>)("takes only what follows its own start: %s", async (_case, own) => {
    coreWith(earlier, own);
    const seen: DictationEvent[] = [];
    await nativeDictation(null, (e) => seen.push(e), "ru");
    expect(seen).toEqual([{ type: "status", state: "starting" }, ...own]);
  });
});
