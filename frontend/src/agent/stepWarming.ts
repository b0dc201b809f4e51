// A person's first question is the page's first Start and its first model steps: the Start's text,
// the steps' set-up and requests, the carried answer's reads and the replies' parse all run for the
// first time on their road (in the desktop window's engine some tens of milliseconds of it). A task's
// contract step, answered in prose as a chat model answers it, and an answer step, on a made-up run
// answered by a made-up core, run that code ahead in the page's quiet moments, one read at a time.
// Nothing of it reaches the kernel, the core or the chat.
import { carriedFetch, type StepCarrierBridge } from "../model/stepCarrier";
import { base64FromBytes } from "../attachments/materialize";
import type { RunSnapshot } from "./runProjection";
import type { AdapterFactory, CarriedAdmission, StepAdapterOptions, StepCallbacks } from "./stepTypes";

/** The step's own options (what `modelStep` sets the step up with), without its callbacks and carrier. */
export type WarmStepOptions = Omit<StepAdapterOptions, keyof StepCallbacks | "carrier" | "carriesAdmission"> & { selectToolIds(): string[] };

// The made-up run's texts, never on a screen; Cyrillic, as a person's question most likely is, since
// the engines keep such text apart from one-byte text and compile for each.
const MADE_UP = {
  question: "Как это работает?",
  requirement: "Ответ на сообщение пользователя",
  prose: "Вот что можно сказать по этому вопросу, шаг за шагом. ",
  answer: ["Коротко", ": ", "да", ", ", "можно", "."],
};
/** The question of the made-up run. */
export const MADE_UP_QUESTION = MADE_UP.question;
const SIMPLE_ANSWER = { id: "result", description: MADE_UP.requirement, verification: "answer" };
// longer than the check that cuts a control reply in prose
const PROSE_PIECES = Array.from({ length: 24 }, () => MADE_UP.prose);
const ANSWER_PIECES = MADE_UP.answer;

function sse(pieces: string[]): string {
  const chunk = (delta: Record<string, unknown>, finish: string | null = null) =>
    "data: " + JSON.stringify({ id: "warm", object: "chat.completion.chunk", choices: [{ index: 0, delta, finish_reason: finish }] }) + "\n\n";
  return chunk({ role: "assistant", content: "" }) + pieces.map((text) => chunk({ content: text })).join("") + chunk({}, "stop") + "data: [DONE]\n\n";
}

// An Ollama server's own answer: one JSON object a line.
function ndjson(pieces: string[]): string {
  const line = (fields: Record<string, unknown>) => JSON.stringify({ model: "warm", created_at: "2026-01-01T00:00:00Z", ...fields }) + "\n";
  return pieces.map((text) => line({ message: { role: "assistant", content: text }, done: false })).join("") + line({ message: { role: "assistant", content: "" }, done: true, done_reason: "stop" });
}

const answerOf = (format: WarmStepOptions["format"], pieces: string[]) => (format === "ollama" ? ndjson(pieces) : sse(pieces));

/** A core that admits the attempt and answers `body` in one read; each answer comes in a slice of its own. */
function madeUpCore(body: string, type: string, later: (fn: () => void) => void): StepCarrierBridge {
  const answer = <T>(value: T) => new Promise<T>((resolve) => later(() => resolve(value)));
  return {
    modelStepOpen: (_step, _url, _headers, _body, admit) => answer({ streamId: "warm", ...(admit === undefined ? {} : { admission: { accepted: true } }) }),
    modelStepRead: () => answer({ status: 200, headers: { "content-type": type }, data: base64FromBytes(new TextEncoder().encode(body).buffer), next: 1, done: true }),
    modelStepCancel: async () => undefined,
  };
}

const admittedBy = (admission: CarriedAdmission) => async (open: (admit?: unknown) => Promise<{ admission?: unknown }>) => {
  const opened = await open(admission.ask());
  admission.admitted(opened.admission);
  return opened;
};

// The step's outcome, which only a whole road gives.
async function warmStep(factory: AdapterFactory, options: WarmStepOptions, run: RunSnapshot, pieces: string[], later: (fn: () => void) => void): Promise<unknown> {
  const core = madeUpCore(answerOf(options.format, pieces), options.format === "ollama" ? "application/x-ndjson" : "text/event-stream", later);
  const nothing = () => undefined;
  const adapter = factory({
    ...options,
    carriesAdmission: true,
    carrier: ({ attemptId, admission }) =>
      carriedFetch(core, { runId: run.id, workId: "work:warm", attemptId, step: "warm", attach: true }, undefined, admission && admittedBy(admission)),
    onDelta: nothing,
    onToolPreparation: nothing,
    onUsage: nothing,
    onAttemptStart: async () => ({ accepted: true }),
    onAttemptReport: async () => undefined,
    onRetry: nothing,
    onDiagnostics: nothing,
  });
  let outcome: unknown;
  for await (const event of adapter.generate({ run, signal: new AbortController().signal })) if (event.type === "outcome") outcome = event.outcome;
  return outcome;
}

/**
 * Runs a contract step and an answer step of `start` (a Start's request and config) ahead; the two
 * outcomes, or null when a step failed, which only means less was warmed.
 */
export async function warmModelSteps(factory: AdapterFactory, options: WarmStepOptions, start: { request: unknown; config: unknown }, later: (fn: () => void) => void): Promise<unknown[] | null> {
  const run = { id: "run:warm", chatId: "warm", state: "running", revision: 1, request: start.request, config: start.config, turns: [], evidence: [] };
  // a new task as the kernel makes it from the Start's config
  const version = (start.config as { task?: { version?: unknown } } | null)?.task?.version;
  const task = { version: Number.isSafeInteger(version) ? version : 1, status: "active", contractRevision: 0, requirements: [], requirementCount: 0, requirementStates: [], fulfilledCount: 0, reviewCount: 0 };
  const contract = { ...run, task: { ...task, phase: "contract" } } as unknown as RunSnapshot;
  // the task a contract in prose leaves: one answer to the message
  const answer = {
    ...run,
    task: { ...task, phase: "work", mode: "respond", workScale: "simple", contractRevision: 1, requirements: [SIMPLE_ANSWER], requirementCount: 1, requirementStates: [{ id: SIMPLE_ANSWER.id, status: "pending", evidence: [], note: "" }], controlFallback: { reason: "contract_format", since: 0 } },
  } as unknown as RunSnapshot;
  try {
    return [await warmStep(factory, options, contract, PROSE_PIECES, later), await warmStep(factory, options, answer, ANSWER_PIECES, later)];
  } catch {
    // nothing to do: the person's own steps set themselves up as before
    return null;
  }
}
