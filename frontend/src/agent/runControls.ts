// The chat's controls over its kernel run: steering a live run, and undoing a finished run's file edits.
import { AgentError } from "./agentError";
import { isInterrupted, type KernelRunClient } from "./kernelRunClient";
import { isResearchConfig, projectRun, type Projection, type RunSnapshot } from "./runProjection";
import { isSteeringText } from "./turnRules";

type Rec = Record<string, unknown>;
type ChatScope = { accountId: string; workspaceId?: string };

export const STEER_TEXTS = {
  unavailable: "Уточнение недоступно или слишком большое. Текст сохранён.",
  unconfirmed: "Отправка прежнего уточнения ещё не подтверждена. Повторите его без изменений; новое отправьте после подтверждения.",
  failed: "Не удалось подтвердить уточнение. Текст сохранён.",
  ended: "Задача уже остановлена, завершена или заблокирована. Текст сохранён.",
};

const STEERING_LIMIT = 32;

export type SteerResult = { ok: true; run: RunSnapshot } | { ok: false; message: string };

function steeringCount(run: Rec | null | undefined): number {
  const items = (run?.steering as { items?: unknown[] } | null | undefined)?.items;
  return Array.isArray(items) ? items.length : 0;
}

/**
 * One chat's steering. An unconfirmed steer keeps its input id, so sending the same text again after
 * a lost answer is the same steer to the kernel, not a second one.
 */
export class ChatSteering {
  private sending = false;
  private unconfirmed: { runId: string; inputId: string; text: string } | null = null;

  constructor(private readonly uuid: () => string = () => crypto.randomUUID()) {}

  /**
   * Whether a message sent now would steer the run instead of starting a turn: the run this client
   * drives for the chat, or (`elsewhere`) the one another page carries out while this one follows it.
   */
  possible(client: KernelRunClient | null, scope: ChatScope | null, chatId: string, run: Rec | null | undefined, elsewhere = false): boolean {
    if (!client || !scope || !run || typeof run.runId !== "string") return false;
    if (!["queued", "running"].includes(String(run.state))) return false;
    if (isInterrupted({ state: String(run.state), interruption: run.interruption as Rec | null, error: run.errorCode ? { code: String(run.errorCode) } : null } as RunSnapshot)) return false;
    if (steeringCount(run) >= STEERING_LIMIT) return false;
    const active = client.activeRun(scope, chatId);
    return elsewhere ? active === null : active?.id === run.runId;
  }

  async steer(client: KernelRunClient | null, scope: ChatScope | null, chatId: string, run: Rec | null | undefined, text: string, elsewhere = false): Promise<SteerResult> {
    if (this.sending || !isSteeringText(text) || !this.possible(client, scope, chatId, run, elsewhere)) return { ok: false, message: STEER_TEXTS.unavailable };
    const runId = String(run!.runId);
    const earlier = this.unconfirmed?.runId === runId ? this.unconfirmed : null;
    if (earlier && earlier.text !== text) return { ok: false, message: STEER_TEXTS.unconfirmed };
    const steer = earlier ?? { runId, inputId: this.uuid(), text };
    this.unconfirmed = steer;
    this.sending = true;
    try {
      const reply = await client!.steerChat(scope!, chatId, steer);
      this.unconfirmed = null;
      return { ok: true, run: reply };
    } catch (error) {
      const e = error as { steeringRejected?: boolean; steeringNotSent?: boolean; message?: string };
      if (e?.steeringRejected || e?.steeringNotSent) this.unconfirmed = null;
      return { ok: false, message: (typeof e?.message === "string" && e.message) || STEER_TEXTS.failed };
    } finally {
      this.sending = false;
    }
  }
}

const FINISHED = new Set(["completed", "cancelled", "failed", "budget_exhausted"]);

interface Checkpoint {
  id: string;
  status: string;
  fileCount: number;
  restoredCount: number;
}

function checkpointOf(run: Rec | null | undefined): Checkpoint | null {
  const c = run?.fileCheckpoint as Rec | null | undefined;
  if (!c || typeof c.id !== "string" || c.id === "") return null;
  const files = Array.isArray(c.files) ? c.files.length : 0;
  const fileCount = Number.isSafeInteger(c.fileCount) ? (c.fileCount as number) : files;
  const restoredCount = Number.isSafeInteger(c.restoredCount) ? (c.restoredCount as number) : 0;
  return { id: c.id, status: String(c.status ?? ""), fileCount, restoredCount };
}

/** A finished run offers the undo of its file edits while its checkpoint still holds a file to restore. */
export function canUndoFiles(run: Rec | null | undefined): boolean {
  const c = checkpointOf(run);
  return !!c && FINISHED.has(String(run?.state)) && (c.status === "available" || c.status === "undoing") && c.fileCount >= 1;
}

const UNDO_TEXTS: Array<[string[], string]> = [
  [["snapshot_run_active", "snapshot_workspace_busy"], "Сначала остановите активные задачи в этой папке."],
  [["snapshot_workspace_changed"], "Рабочая папка перемещена или заменена. Файлы не изменены."],
  [["snapshot_workspace_unsettled"], "В этой папке уже есть незавершённое восстановление. Сначала проверьте его сохранённые копии."],
  [["snapshot_recovery_required", "snapshot_corrupt"], "Снимок требует проверки. Автоматическая отмена недоступна."],
  [["snapshot_not_found", "snapshot_scope_mismatch"], "Снимок этого ответа недоступен. Файлы не изменены."],
];

export function undoErrorText(error: unknown): string {
  const code = (error as { code?: unknown })?.code;
  for (const [codes, text] of UNDO_TEXTS) if (typeof code === "string" && codes.includes(code)) return text;
  return "Не удалось подтвердить отмену. Обновите состояние чата перед повторной попыткой.";
}

/**
 * Restores the files a finished run changed. The projection replaces the message only when the
 * kernel answered for this run, chat and message; null otherwise.
 */
export async function undoFiles(
  client: KernelRunClient | null,
  scope: ChatScope | null,
  chatId: string,
  message: { id: string; agentRun?: unknown },
): Promise<Projection | null> {
  const run = message.agentRun as Rec | undefined;
  const checkpoint = checkpointOf(run);
  if (!client || !scope || !checkpoint || typeof run?.runId !== "string") throw new AgentError("snapshot_not_found", "snapshot_not_found");
  const s = { accountId: String(scope.accountId), workspaceId: scope.workspaceId || "desktop" };
  const reply = await client.command({ command: "UndoFiles", scope: s, runId: run.runId, chatId, checkpointId: checkpoint.id });
  return answeredProjection(reply, run.runId, chatId, message.id);
}

/** What the model is told about a message whose file edits the user undid. */
export function undoHistoryNote(message: { id: string; agentRun?: unknown }): string | null {
  const c = checkpointOf(message.agentRun as Rec | undefined);
  if (!c || (c.status !== "undone" && c.status !== "undoing")) return null;
  return (
    "Состояние файлов обновлено пользователем: " +
    (c.status === "undone" ? "отменены" : "частично отменены") +
    " файловые правки ответа " +
    message.id +
    ". Восстановлено " +
    c.restoredCount +
    " из " +
    c.fileCount +
    " файлов. Не считай эти правки действующими; перечитай файлы перед дальнейшей работой. Команды и внешние действия не отменялись."
  );
}

// The reply's run replaces the message only when it is this message's run in this chat.
function answeredProjection(reply: unknown, runId: string, chatId: string, messageId: string): Projection | null {
  const answered = (reply as { run?: RunSnapshot } | null)?.run;
  if (!answered || answered.id !== runId || answered.chatId !== chatId || (answered.request as Rec | undefined)?.assistantId !== messageId) return null;
  return projectRun(answered);
}

const normalScope = (scope: ChatScope) => ({ accountId: String(scope.accountId), workspaceId: scope.workspaceId || "desktop" });
// the commands about one run's results, which name that run
const RUN_RESULT_COMMANDS = new Set(["ReconcileEffect", "PinResults", "Jobs", "CancelJob", "JobOutput", "IncreaseJobQuota"]);

/**
 * One action on a message's results (settling an unknown effect, pinning, the run's jobs): the
 * kernel's reply, and the run's new projection when the reply carries this message's run.
 */
export async function resultAction(
  client: KernelRunClient | null,
  scope: ChatScope | null,
  chatId: string,
  message: { id: string; agentRun?: unknown },
  command: string,
  fields: Rec = {},
): Promise<{ reply: unknown; projection: Projection | null }> {
  const run = message.agentRun as Rec | undefined;
  if (!client || !scope || typeof run?.runId !== "string") throw new AgentError("runtime_unavailable", "Агентное ядро недоступно для этого ответа.");
  const reply = await client.command({ command, scope: normalScope(scope), ...fields, ...(RUN_RESULT_COMMANDS.has(command) ? { runId: run.runId } : {}) });
  return { reply, projection: answeredProjection(reply, run.runId, chatId, message.id) };
}

export interface ResearchPackage {
  version: 1;
  runId: string;
  chatId: string;
  packageId: string;
  path: string;
  integrity: "verified";
  scientificValidity: "not_assessed";
  experimentReplay: "not_performed";
  fileCount: number;
  sourceCount: number;
  commandCount: number;
  unavailableObservations: number;
}

const PACKAGE_ID = /^[0-9a-f]{64}$/;
const COUNTS = ["fileCount", "sourceCount", "commandCount", "unavailableObservations"] as const;
const isCount = (v: unknown) => Number.isSafeInteger(v) && (v as number) >= 0 && (v as number) <= 1000;

// The package is a folder on this computer named by its id; anything else is not the package asked for.
export function checkResearchPackage(answer: unknown, runId: string, chatId: string, packageId?: string): ResearchPackage {
  const a = (answer ?? {}) as Rec;
  const path = a.path;
  const lastSegment = typeof path === "string" ? path.replace(/[\\/]+$/, "").split(/[\\/]/).at(-1) : undefined;
  const valid =
    a.version === 1 && a.runId === runId && a.chatId === chatId &&
    typeof a.packageId === "string" && PACKAGE_ID.test(a.packageId) && (packageId === undefined || a.packageId === packageId) &&
    typeof path === "string" && path.length <= 8192 && (path.startsWith("/") || /^[A-Za-z]:[\\/]/.test(path)) &&
    // eslint-disable-next-line no-control-regex
    !/[\u0000-\u001f\u007f-\u009f]/.test(path) && lastSegment === a.packageId &&
    a.integrity === "verified" && a.scientificValidity === "not_assessed" && a.experimentReplay === "not_performed" &&
    COUNTS.every((k) => isCount(a[k]));
  if (!valid) throw new AgentError("research_package_invalid", "Ядро вернуло непроверенный пакет исследования.");
  return a as unknown as ResearchPackage;
}

/**
 * Exports a finished research run as a package (or checks one exported before, by its id): the
 * package is taken only when it is verified, belongs to this run and chat, and lies where it says.
 */
export async function researchPackage(
  client: KernelRunClient | null,
  scope: ChatScope | null,
  chatId: string,
  message: { agentRun?: unknown },
  packageId?: string,
): Promise<ResearchPackage> {
  const run = message.agentRun as Rec | undefined;
  if (!client || !scope || typeof run?.runId !== "string" || !FINISHED.has(String(run.state)) || !isResearchConfig(run.research)) {
    throw new AgentError("research_unavailable", "Пакет доступен только для завершённого исследования.");
  }
  const fields = packageId === undefined ? { command: "ExportResearch" } : { command: "VerifyResearch", packageId };
  const answer = await client.command({ ...fields, scope: normalScope(scope), runId: run.runId, chatId });
  return checkResearchPackage(answer, run.runId, chatId, packageId);
}

const LIVE_OR_BLOCKED = new Set(["queued", "running", "stopping", "blocked"]);
const LIVE = new Set(["queued", "running", "stopping"]);

interface SavedRun extends Projection {
  assistantId: string;
  recoveredAt: number;
  /** What the person asked, as the run's request holds it. */
  question?: { text: string; userInput?: string };
}

// The question of a run whose turn was never saved (the page went away before the save): the chat
// shows it before its answer, as it was sent. An answer whose id the chat gave it tells the question's.
function questionOf<M>(p: SavedRun): M | null {
  const q = p.question;
  const shown = (q?.userInput ?? q?.text ?? "").trim();
  if (!q || !shown) return null;
  const n = /^asst-(\d+)$/.exec(p.assistantId);
  const id = n ? "user-" + (Number(n[1]) - 1) : "user-" + p.assistantId;
  return { id, role: "user", content: shown, timestamp: p.recoveredAt - 1, ...(q.userInput !== undefined ? { userInput: q.userInput } : {}), ...(q.text !== shown ? { apiContent: q.text } : {}) } as M;
}

/**
 * Lays the kernel's saved runs over a chat's stored messages: a run's projection replaces its
 * message's fields, and a live or blocked run whose message was never saved gets one, after its
 * question when that was not saved either. `live` names the messages whose runs are still going.
 */
export function mergeSavedProjections<M extends { id: string; role: string; timestamp: number }>(
  messages: M[],
  saved: SavedRun[],
): { messages: M[]; live: string[] } {
  const byId = new Map(saved.map((p) => [p.assistantId, p]));
  const fields = (p: SavedRun) => ({
    content: p.content,
    agentRun: p.agentRun,
    ...(p.duration != null ? { duration: p.duration } : {}),
    // the run's state replaces whatever the message was left with, a stop or an error included
    isCancelled: p.isCancelled,
    isError: p.isError,
    errorMessage: p.isError ? p.errorMessage : undefined,
  });
  const merged = messages.map((m) => {
    const p = byId.get(m.id);
    if (!p) return m;
    byId.delete(m.id);
    return { ...m, ...fields(p) };
  });
  const byQuestion = new Map(saved.map((p) => [p.assistantId, p]));
  const added = [...byId.values()]
    .filter((p) => LIVE_OR_BLOCKED.has(String(p.agentRun.state)))
    .map((p) => ({ id: p.assistantId, role: "assistant", timestamp: p.recoveredAt, ...fields(p) }) as unknown as M);
  const all = [...merged];
  for (const m of added) {
    let at = all.findIndex((x) => x.timestamp > m.timestamp);
    if (at < 0) at = all.length;
    const question = questionOf<M>(byQuestion.get(m.id)!);
    // a question saved without its answer stands already
    const before = all[at - 1] as { role?: string; content?: unknown } | undefined;
    const stands = (q: M) => all.some((x) => x.id === q.id) || (before?.role === "user" && before.content === (q as { content?: unknown }).content);
    if (question && !stands(question)) all.splice(at++, 0, question);
    all.splice(at, 0, m);
  }
  const live = saved.filter((p) => LIVE.has(String(p.agentRun.state))).map((p) => p.assistantId);
  return { messages: all, live };
}
