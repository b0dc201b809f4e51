// A model step's request carried by the core: it goes out from there, with the URL, headers and
// body the page gives it, and the core keeps the answer as it arrives. What comes back is a fetch
// Response read from the core piece by piece, so that the model client reads it as it would a
// provider's; the page that takes the step back after a reload or a closed tab reads the same
// answer again from its start instead of asking the model twice.
import { abortError, protocolError } from "./errors";

export interface StepCarrierBridge {
  /** `admit`: the attempt's BeginAttempt, sent by the core before it opens the request. */
  modelStepOpen(step: unknown, url: string, headers: Array<[string, string]>, body: string, admit?: unknown): Promise<unknown>;
  modelStepRead(streamId: string, offset: number, headSeen: boolean): Promise<unknown>;
  modelStepCancel(streamId: string): Promise<unknown>;
}

/** Which step of which run a request is, and whether it may read an earlier attempt's answer. */
export interface StepKey {
  runId: string;
  workId: string;
  attemptId: string;
  /** The step's place in its run: a step taken back there is the same step. */
  step: string;
  /** A first attempt takes up a held answer of the same step; a retried one asks anew. */
  attach: boolean;
}

/** What an open answers: the stream, and, when the request carried the attempt's BeginAttempt, the kernel's reply to it. */
export interface StepOpened {
  streamId?: unknown;
  attached?: unknown;
  /** The kernel's reply; no stream was opened while it says `queued` or refuses the attempt. */
  admission?: unknown;
  /** The attempt was admitted and its request then failed to open. */
  openError?: unknown;
}

/**
 * Opens the attempt's first request under its admission: `open(admit)` carries the BeginAttempt
 * `admit` with the request, or opens the request alone when `admit` is none. Answers the open once
 * the attempt is admitted; a failure is the admission's, as the step must take it.
 */
export type AdmittedOpen = (open: (admit?: unknown) => Promise<StepOpened>) => Promise<StepOpened>;

interface ReadAnswer {
  status?: number;
  headers?: Record<string, string>;
  data: string;
  next: number;
  done: boolean;
  error?: string;
}

const NULL_BODY = new Set([204, 205, 304]);

/**
 * The stop of a step that its page leaves as it stands (the page goes away, or its run's driver broke
 * under it): the core goes on holding the answer for whoever takes the run, which a stop of the
 * person's, a steer or a timeout does not.
 */
export function leftStepStop(): Error {
  return Object.assign(new Error("Операция отменена"), { name: "AbortError", leftToCore: true });
}

const leftToCore = (reason: unknown) => (reason as { leftToCore?: unknown } | null | undefined)?.leftToCore === true;

/** Whether the bridge can carry a step: only the application's own page has these commands. */
export function canCarrySteps(bridge: unknown): bridge is StepCarrierBridge {
  const b = bridge as Partial<StepCarrierBridge> | null | undefined;
  return typeof b?.modelStepOpen === "function" && typeof b.modelStepRead === "function" && typeof b.modelStepCancel === "function";
}

function headerPairs(headers: HeadersInit | undefined): Array<[string, string]> {
  if (!headers) return [];
  if (headers instanceof Headers) return [...headers.entries()];
  if (Array.isArray(headers)) return headers.map(([n, v]) => [String(n), String(v)]);
  return Object.entries(headers).map(([n, v]) => [n, String(v)]);
}

// The browser's own decoder where it has one: a control step's answer comes as one piece of some
// 50-100 KB, which a loop over atob's text decodes in milliseconds on the step's road.
const fromBase64 = (Uint8Array as unknown as { fromBase64?: (text: string) => Uint8Array }).fromBase64;

function decoded(data: string): Uint8Array {
  if (fromBase64) return fromBase64.call(Uint8Array, data);
  const bin = atob(data);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i += 1) bytes[i] = bin.charCodeAt(i);
  return bytes;
}

// As fetch fails: a request that got no whole answer is a TypeError; an answer past the step's
// bound says so.
function readFailure(code: string): Error {
  if (code === "response_limit") return protocolError("response_limit", "Превышен размер потока ответа шага модели.");
  return new TypeError(code === "inference_timeout" ? "Провайдер не ответил вовремя" : "Поток ответа модели прервался");
}

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

function asRead(value: unknown): ReadAnswer {
  const v = value as Partial<ReadAnswer> | null;
  if (!v || typeof v.data !== "string" || typeof v.next !== "number" || typeof v.done !== "boolean") throw new TypeError("Ядро вернуло неверный ответ потока модели");
  return v as ReadAnswer;
}

/**
 * A fetch for one attempt of a model step, carried by the core. `onOpen` hears whether the answer
 * is one the core already held (the model is not asked again). With `admitted`, the attempt's first
 * request asks its admission too.
 */
export function carriedFetch(bridge: StepCarrierBridge, key: StepKey, onOpen?: (opened: { attached: boolean }) => void, admitted?: AdmittedOpen): typeof fetch {
  // only the attempt's first request takes up a held answer: a second one (the same step asked
  // again without an answer format the server refused) is a new question
  let attach = key.attach;
  let admission = admitted;
  return async (input, init = {}) => {
    const signal = init.signal ?? undefined;
    if (signal?.aborted) throw abortError(signal);
    const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
    if (typeof init.body !== "string") throw new TypeError("Шаг модели отправляет тело запроса текстом");
    const text = init.body;
    const step = { ...key, attach };
    attach = false;
    const under = admission;
    admission = undefined;
    let carriedAsk = false;
    let lastOpened: string | undefined;
    const open = async (admit?: unknown): Promise<StepOpened> => {
      // an open that carried the admission may have opened the request with its answer lost: the
      // request asked again alone reads that one
      const asked = admit === undefined && carriedAsk ? { ...step, attach: true } : step;
      if (admit !== undefined) carriedAsk = true;
      let answer: StepOpened;
      try {
        answer = ((await bridge.modelStepOpen(asked, url, headerPairs(init.headers), text, ...(admit === undefined ? [] : [admit]))) ?? {}) as StepOpened;
      } catch (error) {
        // the admission's failure is the kernel's, read as such by whoever asked it
        if (admit !== undefined) throw error;
        throw new TypeError(messageOf(error));
      }
      if (answer.streamId) lastOpened = String(answer.streamId);
      return answer;
    };
    let opened: StepOpened;
    try {
      opened = under ? await under(open) : await open();
    } catch (error) {
      // a step stopped while its admitted request was opening leaves no request going, unless the core keeps it for the page that takes the step
      if (lastOpened && !(signal?.aborted && leftToCore(signal.reason))) void bridge.modelStepCancel(lastOpened).catch(() => undefined);
      throw error;
    }
    if (opened.openError !== undefined) throw new TypeError(String(opened.openError));
    const streamId = String(opened?.streamId ?? "");
    if (!streamId) throw new TypeError("Ядро не открыло поток ответа модели");
    onOpen?.({ attached: opened.attached === true });
    let cancelled = false;
    const cancel = () => {
      if (cancelled || (signal?.aborted && leftToCore(signal.reason))) return;
      cancelled = true;
      void bridge.modelStepCancel(streamId).catch(() => undefined);
    };
    if (signal?.aborted) {
      cancel();
      throw abortError(signal);
    }
    signal?.addEventListener("abort", cancel, { once: true });

    // a read cut short by the step's own stop is that stop, not a broken answer
    const read = async (offset: number, headSeen: boolean): Promise<ReadAnswer> => {
      if (signal?.aborted) throw abortError(signal);
      let answer: unknown;
      try {
        answer = await bridge.modelStepRead(streamId, offset, headSeen);
      } catch (error) {
        if (signal?.aborted) throw abortError(signal);
        throw new TypeError(messageOf(error));
      }
      if (signal?.aborted) throw abortError(signal);
      return asRead(answer);
    };
    // the head first: until it is in, the answer has no status to give
    let offset = 0;
    // A read that fails is left to the core, which keeps the answer for a while: the page may be
    // going away, and the page that takes the step back reads it. Only the step's own stop ends it.
    let first: ReadAnswer;
    do first = await read(0, false);
    while (first.status === undefined && !first.error && !first.done);
    if (first.status === undefined) throw readFailure(first.error ?? "incomplete_stream");
    let pending: ReadAnswer | null = first;
    // After a piece the next read waits for a task, so that the piece is on its way to the screen
    // before that request is made; what comes meanwhile the core holds.
    let handedOn = false;
    const body = new ReadableStream<Uint8Array>({
      pull: async (controller) => {
        try {
          if (handedOn) await new Promise((r) => setTimeout(r, 0));
          handedOn = false;
          for (;;) {
            const got: ReadAnswer = pending ?? (await read(offset, true));
            pending = null;
            offset = got.next;
            if (got.data) controller.enqueue(decoded(got.data));
            if (got.error) throw readFailure(got.error);
            if (got.done) {
              signal?.removeEventListener("abort", cancel);
              controller.close();
              return;
            }
            if (got.data) {
              handedOn = true;
              return;
            }
          }
        } catch (error) {
          controller.error(error);
        }
      },
      // A reader that is done before the core's copy ends (the model's own end came first) only frees
      // that copy: it goes in a task after this one, behind what the step sends on its answer.
      cancel: () => {
        signal?.removeEventListener("abort", cancel);
        setTimeout(cancel, 0);
      },
    });
    const status = first.status;
    if (NULL_BODY.has(status)) cancel();
    try {
      return new Response(NULL_BODY.has(status) ? null : body, { status, headers: first.headers ?? {} });
    } catch (error) {
      cancel();
      throw new TypeError(messageOf(error));
    }
  };
}
