// The one gate every tool call of a chat passes: the policy decides, the user answers, a system
// command gets its one-time permit, and every refusal becomes a result the model can read.
import type { Member } from "../../bridge/bridge";
import { APPLY_CHANGES_RULE, decide, hostCommandRequest, isHostCommand, MAIL_SERVER, PROJECT_SERVER, WRITE_TOOLS, type AccessMode, type DecisionContext, type HostCommandRequest, type ToolEntry, type ToolRules } from "./policy";
import { mailChangePreview, mailSendPreview, type MailChangePreview, type MailSendPreview } from "./mailApproval";
import type { Answer, ApprovalQueue } from "./queue";
import { commandResult, contentArg, projectFileOf, type CommandRun } from "../../tools/tools";

export interface ToolResult {
  isError?: boolean;
  content: Array<{ type: "text"; text: string }>;
  structuredContent?: unknown;
  change?: unknown;
}

export interface FilePreview {
  path: string;
  isNew: boolean;
  before: string | null;
  after: string;
}

export interface ApprovalPayload {
  entry: ToolEntry;
  args: Record<string, unknown>;
  hostCommand: HostCommandRequest | null;
  preview: FilePreview | null;
  mailPreview: MailSendPreview | null;
  mailChangePreview: MailChangePreview | null;
  chatId: string;
  chatTitle: string;
  projectPath: string | null;
  account: string;
}

export interface ExecutorBridge {
  projectAuthorizeCommand?: Member;
  projectAuthorizeJob?: Member;
  projectRunCommand?: Member;
  projectCancelCommand?: Member;
  projectReadFile?: Member;
  /** Lists a folder; its refusal tells that a project folder is gone. */
  projectListDir?: Member;
  requestMail?: Member;
}

// The call's own context (the kernel's read, write and source callbacks, the run) reaches the handler.
export type ToolHandler = (entry: ToolEntry, args: Record<string, unknown>, signal: AbortSignal, context: Record<string, unknown>) => Promise<ToolResult>;

export interface ExecutorDeps {
  queue: ApprovalQueue<ApprovalPayload>;
  bridge: () => ExecutorBridge;
  mode: () => AccessMode;
  rules: () => ToolRules;
  saveRules: (rules: ToolRules) => void;
  account: () => string | null;
  /** The chat's working folder as it is now; the folder the executor was made for when not given. */
  chatFolder?: () => string | null;
  chatTitle: () => string;
  handlers: Map<string, ToolHandler>;
  builtInServers: Set<string>;
  // calls for the user's MCP servers: the entry carries the connection it was registered with
  mcpCall?: ToolHandler;
  notifyPermission?: (payload: ApprovalPayload) => void;
  /** The chat's "allow mail in this chat" answer, valid only for the binding it was given with. */
  mailGrant?: { has: () => boolean; grant: () => void };
  /** Ids of the commands the core runs, so that a stop can name one; random by default. */
  newId?: () => string;
}

export const refusal = (text: string): ToolResult => ({ isError: true, content: [{ type: "text", text }] });

function abort(text: string): Error {
  const e = new Error(text);
  e.name = "AbortError";
  return e;
}

const GONE = "Операция отменена или аккаунт изменился.";
const MISSING_FILE = /No such file|os error 2\b/;
const MISSING_FOLDER = /папка проекта не найдена/i;
const folderGoneRefusal = (path: string) =>
  refusal(`Папка проекта не найдена: ${path}. Её удалили или переместили после выбора; команда не запущена. Выберите папку проекта заново.`);
const OTHER_FOLDER = "Системная команда не запущена: требуется отдельное подтверждение.";
// the permit was refused because the project folder is gone
const FOLDER_GONE = Symbol("folder gone");
// permits asked for ahead and not taken, kept for so many requests at most
const AHEAD_KEPT = 16;

// The person's no stands for the whole turn: the same call asked again gets it without a new dialog.
export const declinedAgain = (tool: string) =>
  `Пользователь уже отклонил вызов ${tool} с теми же аргументами в этой задаче. Он не выполнен; не повторяй его, а спроси пользователя, что сделать иначе.`;

// A call's arguments in one spelling whatever the order of their members.
function canonicalArgs(value: unknown): string {
  return JSON.stringify(value, (_key, v) => (v && typeof v === "object" && !Array.isArray(v) ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, v[k]])) : v));
}

export function resultText(r: ToolResult): string {
  const text = r.content.map((c) => c.text).join("\n");
  return r.isError && !text.startsWith("ERROR:") ? `ERROR: ${text}` : text;
}

export function createToolExecutor(deps: ExecutorDeps, ctx: { signal: AbortSignal; projectPath: string | null; chatId: string }) {
  const account = deps.account();
  // the calls the person declined in this turn, by tool and arguments
  const declined = new Set<string>();
  const guard = (signal?: AbortSignal) => {
    if (ctx.signal.aborted || signal?.aborted || deps.account() !== account) throw abort(GONE);
  };

  async function preview(entry: ToolEntry, args: Record<string, unknown>): Promise<FilePreview | null> {
    if (entry.serverId !== PROJECT_SERVER || !WRITE_TOOLS.has(entry.mcpName)) return null;
    // the file as the handler will resolve it, so that no other spelling of a path skips the review
    const path = ctx.projectPath ? projectFileOf(ctx.projectPath, args) : null;
    const read = deps.bridge().projectReadFile;
    if (!path || !ctx.projectPath || !read) return null;
    let before: string | null = null;
    let exists = true;
    let diffable = true;
    try {
      const file = (await read(ctx.projectPath, path)) as Record<string, unknown>;
      if (file.binary === true || file.truncated === true) diffable = false;
      before = typeof file.content === "string" ? file.content : typeof file.text === "string" ? file.text : null;
    } catch (error) {
      // only a file that is not there is a new one; a file that cannot be read gets no preview
      if (!MISSING_FILE.test(error instanceof Error ? error.message : String(error))) return null;
      exists = false;
    }
    if (entry.mcpName === "project_write_file") {
      const content = contentArg(args) ?? "";
      const after = args.mode === "append" && before != null ? before + content : content;
      return { path, isNew: !exists, before: diffable && exists ? before : null, after };
    }
    if (!exists || before == null) return null;
    const oldText = typeof args.old_text === "string" ? args.old_text : "";
    const newText = typeof args.new_text === "string" ? args.new_text : "";
    if (!oldText) return null;
    const count = before.split(oldText).length - 1;
    if (count === 0 || (count > 1 && args.replace_all !== true)) return null;
    return { path, isNew: false, before: diffable ? before : null, after: before.split(oldText).join(newText) };
  }

  // a mail change or a send is shown as the mailbox has it, or refused before anything is asked
  async function mailPreviews(entry: ToolEntry, args: Record<string, unknown>): Promise<Pick<ApprovalPayload, "mailPreview" | "mailChangePreview"> | string> {
    const none = { mailPreview: null, mailChangePreview: null };
    if (entry.serverId !== MAIL_SERVER || (entry.mcpName !== "mail_update" && entry.mcpName !== "mail_send")) return none;
    const request = deps.bridge().requestMail;
    const ask = typeof request === "function" ? (payload: unknown) => Promise.resolve(request(payload)) : () => Promise.reject(new Error("no mail"));
    if (entry.mcpName === "mail_update") {
      const change = await mailChangePreview(ask, account, args);
      return typeof change === "string" ? change : { ...none, mailChangePreview: change };
    }
    const send = await mailSendPreview(ask, account, args);
    return typeof send === "string" ? send : { ...none, mailPreview: send };
  }

  // A folder removed since it was chosen: nothing can run there, so nothing is asked.
  async function folderGone(path: string): Promise<boolean> {
    const list = deps.bridge().projectListDir;
    if (typeof list !== "function") return false;
    try {
      await list(path, "");
      return false;
    } catch (error) {
      return MISSING_FOLDER.test(error instanceof Error ? error.message : String(error));
    }
  }

  async function permit(request: HostCommandRequest, job: boolean): Promise<HostCommandRequest | ToolResult | typeof FOLDER_GONE> {
    const b = deps.bridge();
    const fn = job ? b.projectAuthorizeJob : b.projectAuthorizeCommand;
    if (typeof fn !== "function") return refusal("Подтверждение системной команды недоступно. Обновите приложение.");
    let value: unknown;
    try {
      value = job ? await fn(request) : await fn(request.path, request.command, request.timeoutSecs);
    } catch (error) {
      if (MISSING_FOLDER.test(error instanceof Error ? error.message : String(error))) return FOLDER_GONE;
      return refusal("Системная команда не получила разрешение.");
    }
    if (typeof value !== "string" || !value) return refusal("Системная команда не получила разрешение.");
    return { ...request, permit: value };
  }

  // Permits asked for ahead, while the step that made their calls is being recorded, by the
  // request each permits; a call takes the first one asked for its request.
  const ahead = new Map<string, Array<ReturnType<typeof permit>>>();
  const permitKey = (request: HostCommandRequest) => JSON.stringify([request.path, request.command, request.timeoutSecs]);

  /**
   * Asks, without waiting, for the permit of a call that is about to come, when it will run without
   * a question; whether one was asked for.
   */
  function permitAhead(entry: ToolEntry | null, args: Record<string, unknown>): boolean {
    if (ctx.signal.aborted || deps.account() !== account || !entry || !isHostCommand(entry) || entry.mcpName === "project_job_start") return false;
    if (decide(entry, { mode: deps.mode(), rules: deps.rules(), mailGrant: deps.mailGrant?.has() ?? false }) !== "allow") return false;
    const request = hostCommandRequest(entry, args, ctx.projectPath);
    if (!request) return false;
    const asked = permit(request, false);
    const key = permitKey(request);
    ahead.set(key, [...(ahead.get(key) ?? []), asked]);
    // a step whose calls never came leaves its permits to lapse in the core
    if (ahead.size > AHEAD_KEPT) ahead.delete(ahead.keys().next().value as string);
    return true;
  }

  // The permit asked for ahead when there is one; what it did not give is asked for now, so the
  // call's own answer is the one it gets.
  async function permitNow(request: HostCommandRequest, job: boolean): ReturnType<typeof permit> {
    const key = permitKey(request);
    const waiting = job ? undefined : ahead.get(key)?.shift();
    if (!ahead.get(key)?.length) ahead.delete(key);
    const early = waiting && (await waiting);
    if (early && early !== FOLDER_GONE && !("content" in early)) return early;
    return permit(request, job);
  }

  // A stopped run stops its command too: the core ends the command's process tree and the call
  // ends at once as an abort, without waiting for the command's answer.
  async function runCommand(request: HostCommandRequest, signals: Array<AbortSignal | undefined>): Promise<ToolResult> {
    const b = deps.bridge();
    const run = b.projectRunCommand;
    if (typeof run !== "function") return refusal("Запуск системных команд недоступен.");
    if (!request.permit) return refusal("Системная команда не получила разрешение.");
    const commandId = deps.newId?.() ?? crypto.randomUUID();
    const live = signals.filter((s): s is AbortSignal => !!s);
    let onAbort = () => {};
    const stopped = new Promise<never>((_, reject) => {
      onAbort = () => {
        if (typeof b.projectCancelCommand === "function") void Promise.resolve(b.projectCancelCommand(commandId)).catch(() => undefined);
        reject(abort(GONE));
      };
    });
    for (const s of live) s.addEventListener("abort", onAbort, { once: true });
    try {
      const running = Promise.resolve(run(request.path, request.command, request.timeoutSecs, request.permit, commandId));
      running.catch(() => undefined);
      const out = await Promise.race([running, stopped]);
      if (typeof out === "string") return { content: [{ type: "text", text: out }] };
      return commandResult((out ?? {}) as CommandRun, request.command);
    } catch (e) {
      if (e instanceof Error && e.name === "AbortError") throw e;
      const message = e instanceof Error ? e.message : String(e);
      if (message.startsWith("command_not_started: ")) return refusal(message.slice("command_not_started: ".length));
      // the command may have run: thrown, so that a kernel run records an unknown outcome, not a clean failure
      const failure = new Error(`${message.replace(/^command_effect_unknown: /, "")} (команда могла изменить файлы)`);
      throw Object.assign(failure, { code: "command_effect_unknown", noEffect: false });
    } finally {
      for (const s of live) s.removeEventListener("abort", onAbort);
    }
  }

  async function callTool(
    entry: ToolEntry | null,
    args: Record<string, unknown>,
    opts: { signal?: AbortSignal; approvalOnly?: boolean; approved?: boolean; permit?: string } & Record<string, unknown> = {},
  ): Promise<ToolResult | { approved: true; permit?: string }> {
    guard(opts.signal);
    const rules = deps.rules();
    const decision = decide(entry, { mode: deps.mode(), rules, mailGrant: deps.mailGrant?.has() ?? false });
    const tool = entry?.mcpName ?? "?";
    if (decision === "deny" || !entry) return refusal(`Инструмент ${tool} запрещён политикой.`);
    const host = isHostCommand(entry);
    const job = entry.mcpName === "project_job_start";
    let request: HostCommandRequest | null = null;
    // answered already, when the kernel asked: nothing is asked again and no fresh permit is fetched
    const answered = opts.approved === true && !opts.approvalOnly;
    if (host) {
      request = hostCommandRequest(entry, args, ctx.projectPath);
      if (!request) return refusal("Не указаны папка проекта или команда.");
      // A kernel's approval item cannot carry a reason: it is let through without a permit, and the
      // call itself, which no permit lets run, then says that the folder is gone. A call that fetches
      // its permit at once learns it from the permit, without listing the folder first.
      const permitsAtOnce = decision !== "ask" && !answered;
      if (!permitsAtOnce && (await folderGone(request.path))) return opts.approvalOnly ? { approved: true } : folderGoneRefusal(request.path);
      guard(opts.signal);
    }
    const callKey = JSON.stringify([entry.serverId, entry.mcpName, canonicalArgs(args)]);
    if (decision === "ask" && !answered && declined.has(callKey)) return refusal(declinedAgain(tool));
    if (decision === "ask" && !answered) {
      const filePreview = host ? null : await preview(entry, args);
      const mail = await mailPreviews(entry, args);
      guard(opts.signal);
      if (typeof mail === "string") return refusal(mail);
      const payload: ApprovalPayload = {
        entry,
        args,
        hostCommand: request,
        preview: filePreview,
        ...mail,
        chatId: ctx.chatId,
        chatTitle: deps.chatTitle(),
        projectPath: ctx.projectPath,
        account: account ?? "",
      };
      deps.notifyPermission?.(payload);
      const answer: Answer = await deps.queue.enqueue(payload, [ctx.signal, opts.signal]);
      if (answer === "aborted") throw abort("Подтверждение отменено.");
      guard(opts.signal);
      if (answer === "deny" || (host && answer !== "once")) declined.add(callKey);
      if (host && answer !== "once") return refusal("Пользователь не разрешил системную команду. Она не запущена.");
      if (answer === "always" && entry.serverId === MAIL_SERVER) {
        deps.mailGrant?.grant();
      } else if (answer === "always") {
        const rule = entry.serverId === PROJECT_SERVER && WRITE_TOOLS.has(entry.mcpName) ? APPLY_CHANGES_RULE : `${entry.serverId}:${entry.mcpName}`;
        if (!rules.alwaysAllow.includes(rule)) deps.saveRules({ ...rules, alwaysAllow: [...rules.alwaysAllow, rule] });
      } else if (answer !== "once") {
        return refusal(
          filePreview
            ? `Пользователь не применил изменения в ${filePreview.path}. Файл не изменён. Спроси, что поправить, прежде чем пробовать снова.`
            : `Пользователь отклонил вызов ${tool}.`,
        );
      }
    }
    if (host && request) {
      const permitted = answered ? { ...request, permit: opts.permit } : await permitNow(request, job);
      guard(opts.signal);
      if (permitted === FOLDER_GONE) return opts.approvalOnly ? { approved: true } : folderGoneRefusal(request.path);
      if ("content" in permitted) return permitted;
      if (opts.approvalOnly) return { approved: true, permit: permitted.permit };
      // the chat moved to another folder since the user said yes: that yes was for the old one
      if (permitted.path !== (deps.chatFolder ? deps.chatFolder() : ctx.projectPath)) return refusal(OTHER_FOLDER);
      if (job) return refusal("Фоновые задачи запускает агентный движок.");
      return runCommand(permitted, [ctx.signal, opts.signal]);
    }
    if (opts.approvalOnly) return { approved: true };
    return runHandler(entry, args, opts);
  }

  function runHandler(entry: ToolEntry, args: Record<string, unknown>, opts: { signal?: AbortSignal } & Record<string, unknown>): Promise<ToolResult> | ToolResult {
    const handler = deps.handlers.get(entry.serverId);
    if (!handler) {
      if (deps.builtInServers.has(entry.serverId)) return refusal("Инструмент ещё не готов — повтори через секунду.");
      if (deps.mcpCall) return deps.mcpCall(entry, args, opts.signal ?? ctx.signal, opts);
      return refusal(`Инструмент ${entry.mcpName} недоступен.`);
    }
    return handler(entry, args, opts.signal ?? ctx.signal, opts);
  }

  // A Start asks for all its tools' decisions in one go: the stored rules are read and parsed once for
  // them, and afresh by the next Start, so a rule written since (in another tab too) counts at once.
  let round: DecisionContext | null = null;
  function backgroundDecision(entry: ToolEntry | null) {
    if (!round) {
      round = { mode: deps.mode(), rules: deps.rules(), mailGrant: deps.mailGrant?.has() ?? false };
      queueMicrotask(() => (round = null));
    }
    return decide(entry, round);
  }

  return { callTool, permitAhead, backgroundDecision };
}
