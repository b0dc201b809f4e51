// The own loop's decisions that need no model: stalled answers, repeat and cycle guards, tool result
// text, the self-check and verification texts, and which provider refusals a changed request repairs.

export const NUDGE =
  "[Velquin] Ты остановился, не сделав задачу: не спрашивай и не перечисляй шаги словами — пользователь уже попросил, разрешение есть. Вызови нужный инструмент сейчас. Спроси, только если без ответа пользователя работа невозможна.";
export const RESULT_LIMIT = 20000;

const PERMISSION_PHRASES = [
  /давайте я/i, /давай я/i, /хотите,? чтобы я/i, /хочу ли я/i, /попробовать снова/i, /\[да\/нет\]/i, /если это так, давайте/i,
  /могу (это )?(сделать|открыть|добавить|запустить|исправить|повторить)/i, /продолжить\?/i, /начинать\?/i, /приступить\?/i,
  /если вы укажете/i, /могу предложить/i, /я смогу помочь дальше/i,
];

// An answer that asks for leave or only names the next action, instead of doing it.
export function stalledAnswer(text: string, offered: string[]): boolean {
  const tail = text.slice(-600);
  if (PERMISSION_PHRASES.some((p) => p.test(tail))) return true;
  if (text.lastIndexOf("<think>") > text.lastIndexOf("</think>")) return true;
  return text.split("\n").some((line) => {
    const l = line.trim();
    return offered.some((name) => l === name || l.startsWith(name + "(") || l.startsWith(name + "{"));
  });
}

const SIGNATURE_DROPPED = new Set(["text", "content", "contents", "value", "message", "body", "code", "query", "prompt"]);

export function stepSignature(name: string, args: Record<string, unknown>): string {
  const kept: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(args)) if (!SIGNATURE_DROPPED.has(k)) kept[k] = v;
  return name + ":" + JSON.stringify(kept);
}

// The smallest run of steps that repeated four times in a row, if any.
export function repeatedCycle(signatures: string[]): string[] | null {
  for (let n = 1; n <= 6; n += 1) {
    if (signatures.length < n * 4) break;
    const tail = signatures.slice(-n * 4);
    const unit = tail.slice(0, n);
    if (tail.every((s, i) => s === unit[i % n])) return unit;
  }
  return null;
}

export function cycleNote(unit: string[]): string {
  const names = unit.map((s) => s.slice(0, s.indexOf(":")));
  return (
    "[Velquin] Ты уже четвёртый раз подряд повторяешь одни и те же шаги: " +
    names.join(" → ") +
    ". Если повторение нужно по задаче (например, добавить несколько записей) — продолжай. Если нет — ты ходишь по кругу: пойми, чего не хватает (другой инструмент, другой элемент, перезагрузка страницы через show_page с reload), или напиши пользователю итог и что не получается."
  );
}

export function resultText(result: unknown): { text: string; isError: boolean } {
  if (typeof result === "string") return { text: result, isError: false };
  const r = (typeof result === "object" && result !== null ? result : {}) as Record<string, unknown>;
  const isError = r.isError === true;
  const content = Array.isArray(r.content) ? r.content : [];
  const text = content
    .map((c) => (typeof c === "object" && c !== null && (c as Record<string, unknown>).type === "text" ? String((c as Record<string, unknown>).text ?? "") : JSON.stringify(c)))
    .join("\n");
  return { text: isError ? "ERROR: " + text : text, isError };
}

export function cutResult(text: string): string {
  if (text.length <= RESULT_LIMIT) return text;
  return text.slice(0, RESULT_LIMIT) + "\n…(результат обрезан: показаны первые " + RESULT_LIMIT + " символов)";
}

export interface ToolOutput {
  name: string;
  text: string;
  failed: boolean;
}

// Lines "- …" that follow a line starting with one of the heads, as a browser tool reports changes.
function linesAfter(text: string, heads: string[]): string[] {
  const out: string[] = [];
  let inside = false;
  for (const line of text.split("\n")) {
    if (heads.some((h) => line.startsWith(h))) inside = true;
    else if (inside && line.startsWith("- ")) out.push(line);
    else if (inside && line.trim() !== "") inside = false;
  }
  return out;
}

const SELF_CHECK =
  "[Velquin] Прежде чем закончить, проверь себя. Пройди по каждому пункту запроса пользователя и сверь с последними ответами инструментов — их текст и есть факты, а не твои намерения. Если что-то не сделано или результат этому противоречит — исправь сейчас инструментами. Если всё сделано — ответь коротко, по пунктам, чем это подтверждено.";

export function selfCheckPrompt(last: ToolOutput | undefined): string {
  if (!last) return SELF_CHECK;
  const changes = linesAfter(last.text, ["Изменилось", "После перезагрузки"]);
  const head = changes.length ? ["Что показал последний шаг — сверь с этим каждое своё утверждение:", ...changes, ""] : [];
  return [...head, SELF_CHECK, "", "Последний ответ инструмента целиком:", last.text.slice(0, 2500)].join("\n");
}

const SUCCESS = /(готово|проверено|проверил|подтвержд|убедил|всё сделано|все сделано|успешно|выполнено)/i;
const PAGE_ACTIONS = new Set(["page_click", "page_type"]);

/** The warning after a final answer that claims success the recorded outputs contradict, or "". */
export function verificationWarning(answer: string, outputs: ToolOutput[]): string {
  if (!SUCCESS.test(answer) || outputs.length === 0) return "";
  const problems: string[] = [];
  const reloaded = outputs.flatMap((o) => linesAfter(o.text, ["После перезагрузки"]));
  if (reloaded.length) problems.push("после перезагрузки страницы элементы изменились или пропали (" + reloaded.map((l) => l.slice(2)).join(", ") + ")");
  const lastPage = [...outputs].reverse().find((o) => PAGE_ACTIONS.has(o.name));
  if (lastPage && lastPage.text.split("\n").some((l) => l.trim() === "Изменилось: ничего.")) problems.push("последнее действие на странице ничего не изменило");
  if (outputs[outputs.length - 1].failed) problems.push("последний шаг завершился ошибкой");
  if (problems.length === 0) return "";
  return "\n\n> ⚠️ **Velquin:** проверка в этом ответе этого не подтверждает — " + problems.join("; ") + ". Проверьте результат сами.";
}

// ---- provider refusals a changed request repairs

export interface ProviderFailure {
  code?: unknown;
  status?: unknown;
  providerError?: unknown;
  message?: unknown;
  adjustment?: { kind?: unknown } | null;
}

export type Repair =
  | { kind: "compact" }
  | { kind: "tools_off" }
  | { kind: "drop_reasoning" }
  | { kind: "output_cap"; tokens: number };

export interface RepairState {
  toolsOffered: boolean;
  checkpoints: boolean;
  compactionForced: boolean;
  badRequests: number;
  reasoningSent: boolean;
  alwaysReasons: boolean;
  keepsHistory: boolean;
  outputTokens: number;
}

const CONTEXT = /context_length_exceeded|maximum context length|context[ _-]?window|too many tokens/i;
const TOOLS_REFUSED = /model_capability_unsupported|does not support tools/i;
const REASONING = /reasoning_effort|thinking|unsupported parameter/i;
const OUTPUT = /max_tokens|max_completion_tokens|max_output|output tokens/i;

function failureText(error: ProviderFailure): string {
  const own = typeof error.providerError === "string" ? error.providerError : "";
  return own + " " + (typeof error.message === "string" ? error.message : "");
}

/** The largest 4- to 6-digit number of the text in [1024, budget), else half the budget. */
export function loweredCap(text: string, budget: number): number {
  const numbers = (text.match(/(?<!\d)\d{4,6}(?!\d)/g) ?? []).map(Number).filter((n) => n >= 1024 && n < budget);
  return numbers.length ? Math.max(...numbers) : Math.floor(budget / 2);
}

/** The change of request that answers this refusal, or null when the turn must fail with it. */
export function repairFor(error: ProviderFailure, state: RepairState): Repair | null {
  const status = typeof error.status === "number" ? error.status : undefined;
  const text = failureText(error);
  const code = typeof error.code === "string" ? error.code : "";
  const contextRefusal = code === "context_overflow" || error.adjustment?.kind === "context_limit" || ((status === 400 || status === 413) && CONTEXT.test(text));
  if (contextRefusal) return state.checkpoints && state.toolsOffered && !state.compactionForced ? { kind: "compact" } : null;
  if (state.toolsOffered && (code === "tools_unsupported" || TOOLS_REFUSED.test(text))) return { kind: "tools_off" };
  if (status !== 400 || state.badRequests >= 3) return null;
  const reasoningRefused = error.adjustment?.kind === "omit_reasoning" || REASONING.test(text);
  if (!state.alwaysReasons && !state.keepsHistory && state.reasoningSent && reasoningRefused) return { kind: "drop_reasoning" };
  if (OUTPUT.test(text) && state.outputTokens > 4096) return { kind: "output_cap", tokens: loweredCap(text, state.outputTokens) };
  return null;
}
