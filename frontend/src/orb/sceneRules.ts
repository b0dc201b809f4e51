// The assistant figure's scene rules: from the chat's state and the chat view's signals, the scene
// the figure acts out now, and when to look again. Pure apart from the clock, the random source
// and the page's storage, which are handed in.

export type Expression =
  | "neutral" | "attentive" | "curious" | "focused" | "friendly" | "joy" | "waiting" | "warning"
  | "annoyed" | "hurt" | "sleep" | "yawn" | "surprised";
export type Dir = "left" | "right" | "up" | "up-left" | "up-right" | "down-left";
export type Cloud = "loose" | "dense" | "split" | "stretch" | "assemble";
export type Entrance = "center" | "peek" | "eyes" | "groups";
export type Exit = "periphery" | "sink" | "center" | "face-last";

export interface OrbAction {
  type: string;
  dir?: Dir;
  variant?: string;
  outcome?: "ok" | "fail";
  point?: boolean;
}

export interface OrbScene {
  key: string;
  visible: boolean;
  expression: Expression;
  action?: OrbAction;
  cloud: Cloud;
  entrance: Entrance;
  exit: Exit;
  working: boolean;
  caption: string;
  captionKind: "status" | "bubble";
  look?: [number, number];
  interactive: boolean;
  essential: boolean;
  spot?: { seed: number; near: "field" | "any" };
}

export type OrbMode = "off" | "working" | "always";

export interface OrbExec {
  id?: string;
  kind: string;
  /** What a record that is no tool call stands for (a task's phase, a steering), in its activity row's words. */
  label?: string;
  command?: string;
  target?: string;
  input?: string;
  output?: string;
  status?: string;
  cwd?: string;
}

export interface OrbChatState {
  mode?: OrbMode;
  chatId: string | null;
  empty: boolean;
  projectPath?: string | null;
  projectEmpty?: boolean;
  streaming: boolean;
  phaseStage?: string | null;
  bodyStarted: boolean;
  execs: OrbExec[];
  awaiting: boolean;
  awaitingKind?: "review" | "permission";
  lastFailed: boolean;
  modelId?: string | null;
}

export type OrbSignal = "typing" | "attached" | "cancel" | "poke";

export interface OrbEnv {
  now(): number;
  random(): number;
  read(key: string): unknown;
  write(key: string, value: unknown): void;
}

export const ORB_TIMES = {
  typingHide: 1500,
  visibleAfter: 350,
  routinePeriod: 5200,
  budget: 30_000,
  restSpot: 45_000,
  minOutcome: 450,
  wakeAfter: 20,
};

export const RECENT_KEY = "velquin_orb_recent_variants_v1";
const MAX_SEEDS = 60;

// ---- patterns

const CHECK = /\b(?:test|tests|lint|eslint|check|typecheck|tsc|pytest|jest|vitest)\b|\bcargo\s+(?:test|check|clippy)\b/i;
const READING = /read|list|search|fetch|docs|resolve|find|query|get_|snapshot|skill/i;
const EMPTY = /ничего не найдено|ничего не нашлось|no results|0 results/i;
const UNREACHABLE = /не отвечает|недоступ|не удалось подключ|econnrefused|enotfound|time ?out|timed ?out|таймаут|network|сеть/i;
const REFUSAL = /Пользователь не применил|Пользователь отклонил|запрещён политикой/;
const EXPECTED = /уже существует.*не читал|текст не найден|файл не найден|встречается в.*раз|Укажи путь внутри|Не указан путь|нет папки проекта/is;

export const isCheckCommand = (text: string) => CHECK.test(text);
export const isReadingTool = (name: string) => READING.test(name);

const TOOL_LABELS: Record<string, string> = {
  web_search: "Поиск в интернете",
  web_research: "Глубокое исследование",
  web_fetch: "Чтение страницы",
  show_page: "Открытие страницы",
  read_shown_page: "Чтение страницы",
  project_read_file: "Чтение файла",
  project_list_files: "Просмотр папки",
  project_search: "Поиск по проекту",
  project_explore: "Исследование проекта",
  project_write_file: "Запись файла",
  project_edit_file: "Правка файла",
  project_make_dir: "Создание папки",
  filesystem_make_dir: "Создание папки",
  project_run_command: "Выполнение команды",
  plugins_list: "Каталог плагинов",
  plugin_install: "Подключение плагина",
  skill_use: "Открытие навыка",
  skill_save: "Сохранение навыка",
};

export const toolLabel = (name: string) => TOOL_LABELS[name] ?? name;

/** "файл", "файла" or "файлов" for n. */
export function filesWord(n: number): string {
  const ten = n % 10;
  const hundred = n % 100;
  if (ten === 1 && hundred !== 11) return "файл";
  if (ten >= 2 && ten <= 4 && (hundred < 12 || hundred > 14)) return "файла";
  return "файлов";
}

const ROUTINES = {
  work: ["think", "juggle", "type", "orbit", "build", "read", "sparkle", "scan"],
  tool: ["track", "build", "type"],
  answer: ["skim", "nod", "skim", "still"],
} as const;
type RoutineSlot = keyof typeof ROUTINES;

const PLAYFUL = new Set(["wave", "point", "lift", "catch", "sit", "fix-pixel"]);

// ---- state

interface Timed {
  scene: Partial<OrbScene>;
  until: number;
  key: string;
}

interface ToolResult {
  ok: boolean;
  saved: boolean;
  target: string;
  check: boolean;
  command: string;
}

interface Operation {
  id: number;
  start: number;
  visible: boolean;
  cancelled: boolean;
  seen: Map<string, string>;
  results: ToolResult[];
  routines: Partial<Record<RoutineSlot, string[]>>;
}

/** The budget of playful actions is shared by every figure of the page. */
export interface PlayBudget {
  lastPlay: number;
  decisions: Map<string, boolean>;
}

export const pageBudget = (): PlayBudget => ({ lastPlay: -Infinity, decisions: new Map() });
const PAGE_BUDGET = pageBudget();

const BASE: Omit<OrbScene, "key"> = {
  visible: true,
  expression: "neutral",
  cloud: "loose",
  entrance: "center",
  exit: "periphery",
  working: false,
  caption: "",
  captionKind: "status",
  interactive: false,
  essential: false,
};

const textOf = (v: unknown) => (typeof v === "string" ? v : "");

function commandText(e: OrbExec): string {
  if (e.command === "project_run_command") {
    try {
      const input = JSON.parse(e.input ?? "");
      const cmd = input?.command ?? input?.cmd;
      if (typeof cmd === "string") return cmd;
    } catch {
      // not JSON: the target says it
    }
  }
  return textOf(e.target).split("…")[0];
}

const lastSegment = (path: string) => path.split(/[\\/]/).filter(Boolean).pop() ?? "";

function shuffled<T>(list: readonly T[], random: () => number): T[] {
  const out = [...list];
  for (let i = out.length - 1; i > 0; i--) {
    const j = Math.floor(random() * (i + 1));
    [out[i], out[j]] = [out[j], out[i]];
  }
  return out;
}

export class OrbSceneRules {
  private env: OrbEnv;
  private budget: PlayBudget;
  private mode: OrbMode = "working";
  private chatId: string | null | undefined = undefined;
  private streaming = false;
  private stage: string | null = null;
  private modelId: string | null = null;
  private op: Operation | null = null;
  private opCount = 0;
  private flash: (Timed & { essential: boolean }) | null = null;
  private mid: Timed | null = null;
  private passing: { text: string; until: number } | null = null;
  private errorHold = false;
  private typingUntil = -Infinity;
  private occasions = new Map<string, string>();
  private seeds = new Map<string, number>();
  private last: OrbScene | null = null;
  private lastVisible: OrbScene | null = null;
  private counter = 0;
  private wakes: number[] = [];

  constructor(env: OrbEnv, budget: PlayBudget = PAGE_BUDGET) {
    this.env = env;
    this.budget = budget;
  }

  /** The time at which the scene may change without any new state or signal, if any. */
  nextWake(): number | null {
    const now = this.env.now();
    const future = this.wakes.filter((t) => t > now);
    return future.length ? Math.min(...future) : null;
  }

  // ---- variants

  /** One of the options, not among the slot's last two (unless nothing else is left). */
  chooseVariant(slot: string, options: readonly string[], occasion?: string): string {
    const memo = occasion ? this.occasions.get(`${slot}\u0000${occasion}`) : undefined;
    if (memo) return memo;
    const stored = this.env.read(RECENT_KEY);
    const recent = stored && typeof stored === "object" && !Array.isArray(stored) ? (stored as Record<string, unknown>) : {};
    const mine = Array.isArray(recent[slot]) ? (recent[slot] as unknown[]).filter((x): x is string => typeof x === "string") : [];
    const fresh = options.filter((o) => !mine.slice(0, 2).includes(o));
    const pool = fresh.length ? fresh : options;
    const choice = pool[Math.min(pool.length - 1, Math.floor(this.env.random() * pool.length))];
    this.env.write(RECENT_KEY, { ...recent, [slot]: mine.length ? [choice, mine[0]] : [choice] });
    if (occasion) this.occasions.set(`${slot}\u0000${occasion}`, choice);
    return choice;
  }

  // ---- signals

  signal(kind: OrbSignal, value?: unknown): void {
    const now = this.env.now();
    if (kind === "typing") {
      if (this.mode !== "always") this.typingUntil = now + ORB_TIMES.typingHide;
      this.errorHold = false;
      if (this.flash && !this.flash.essential) this.flash = null;
    } else if (kind === "attached") {
      const n = typeof value === "number" ? value : 1;
      const variant = this.chooseVariant("attached", ["hand", "plain", "compact"]);
      const caption = n > 1 ? `Добавлено файлов: ${n}` : "";
      const scene: Partial<OrbScene> =
        variant === "compact"
          ? { expression: "friendly", cloud: "loose", action: { type: "check" }, caption }
          : {
              expression: "attentive",
              cloud: "dense",
              action: { type: "leaf", variant },
              entrance: variant === "plain" ? "peek" : "center",
              exit: variant === "plain" ? "sink" : "periphery",
              caption,
            };
      this.setFlash(scene, 1900);
    } else if (kind === "cancel") {
      if (this.op) this.op.cancelled = true;
    } else if (kind === "poke") {
      if (this.flash && this.flash.until > now) return;
      if (this.mode !== "always") return this.setFlash({ expression: "joy", cloud: "loose", interactive: true }, 1400);
      const variant = this.chooseVariant("poke", ["fix-pixel", "wave", "lift", "catch", "sit", "peek"]);
      this.setFlash(
        {
          expression: variant === "fix-pixel" ? "curious" : "friendly",
          ...(variant === "peek" ? { entrance: "eyes" } : { action: { type: variant }, entrance: "center" }),
          interactive: true,
        },
        variant === "sit" ? 2600 : 2300,
      );
    }
  }

  private setFlash(scene: Partial<OrbScene>, ms: number, essential = false): void {
    const until = this.env.now() + ms;
    this.flash = { scene, until, key: `flash-${++this.counter}`, essential };
  }

  private setMid(scene: Partial<OrbScene>, ms: number): void {
    this.mid = { scene, until: this.env.now() + ms, key: `mid-${++this.counter}` };
  }

  // ---- operations

  private follow(state: OrbChatState): void {
    const now = this.env.now();
    this.mode = state.mode ?? "working";
    if (state.chatId !== this.chatId) {
      if (this.chatId !== undefined) {
        this.flash = this.mid = this.passing = this.op = null;
        this.errorHold = false;
        if (this.lastVisible) this.last = this.hidden(this.lastVisible);
      }
      this.chatId = state.chatId;
    }
    if (state.streaming && !this.streaming) {
      this.op = { id: ++this.opCount, start: now, visible: false, cancelled: false, seen: new Map(), results: [], routines: {} };
      this.errorHold = false;
      this.flash = this.mid = null;
    }
    if (state.streaming && this.op) {
      if (!this.op.visible && now - this.op.start >= ORB_TIMES.visibleAfter) this.op.visible = true;
      for (const e of state.execs) this.watch(e);
      if (this.stage === "loading" && state.phaseStage !== "loading") this.passing = { text: "Модель готова", until: now + 1400 };
    }
    const model = state.modelId ?? null;
    if (!state.streaming && this.modelId !== null && model !== this.modelId && this.mode !== "off") {
      this.setFlash({ expression: "neutral", action: { type: "swap" } }, 1200);
    }
    if (!state.streaming && this.streaming && this.op) this.finish(state);
    this.streaming = state.streaming;
    this.stage = state.phaseStage ?? null;
    this.modelId = model;
  }

  private watch(e: OrbExec): void {
    if (e.kind !== "tool" || !e.id || !this.op) return;
    const status = e.status ?? "";
    if (this.op.seen.get(e.id) === status) return;
    this.op.seen.set(e.id, status);
    if (status === "inProgress") return;
    const name = e.command ?? "";
    const ok = status === "completed";
    const command = commandText(e);
    const saved = name === "project_write_file" || name === "project_edit_file";
    this.op.results.push({ ok, saved, target: e.target || e.id, check: isCheckCommand(command), command });
    const output = textOf(e.output);
    if (name === "plugin_install") {
      return this.setMid(
        { expression: ok ? "friendly" : "warning", action: { type: "join", outcome: ok ? "ok" : "fail" }, caption: ok ? "Плагин подключён" : "Плагин не подключился" },
        ok ? 1600 : 2600,
      );
    }
    if (!ok && UNREACHABLE.test(output)) {
      return this.setMid({ expression: "warning", action: { type: "apart" }, caption: `${e.cwd || toolLabel(name)} не отвечает` }, 2600);
    }
    if (!ok && REFUSAL.test(output)) return;
    if (!ok && saved && !EXPECTED.test(output)) {
      const file = lastSegment(e.target ?? "") || "файл";
      return this.setMid({ expression: "warning", cloud: "loose", action: { type: "package" }, caption: `Не удалось сохранить ${file}` }, 2800);
    }
    if (ok && isReadingTool(name) && EMPTY.test(output)) return this.setMid({ expression: "curious", action: { type: "frame" } }, 1800);
    if (!ok) this.setMid({ expression: "warning", cloud: "loose" }, 1200);
  }

  private finish(state: OrbChatState): void {
    const op = this.op as Operation;
    const now = this.env.now();
    this.mid = this.passing = null;
    this.op = null;
    if (op.cancelled) return this.setFlash({ expression: "neutral", cloud: "loose", exit: "center" }, 700);
    if (state.lastFailed) {
      this.errorHold = true;
      return;
    }
    if (now - op.start < ORB_TIMES.minOutcome) return;
    const checks = op.results.filter((r) => r.check);
    if (checks.length) {
      const last = checks[checks.length - 1];
      return last.ok
        ? this.setFlash({ expression: "friendly", action: { type: "check" }, caption: `Проверки пройдены: ${last.command}` }, 2600)
        : this.setFlash({ expression: "warning", cloud: "split", caption: `Проверка не прошла: ${last.command}` }, 3200, true);
    }
    const saved = new Set(op.results.filter((r) => r.ok && r.saved).map((r) => r.target)).size;
    if (saved) {
      const caption = saved === 1 ? "Изменения сохранены" : `Изменения сохранены: ${saved} ${filesWord(saved)}`;
      return this.setFlash({ expression: "friendly", action: { type: "check" }, caption }, 2400);
    }
    if (!op.visible) return;
    const variant = this.chooseVariant("done", ["glance", "smile", "nod"]);
    this.setFlash(
      {
        expression: variant === "glance" ? "attentive" : variant === "smile" ? "joy" : "friendly",
        look: variant === "glance" ? [-1, -1] : [0, 0],
        exit: variant === "nod" ? "face-last" : "sink",
      },
      900,
    );
  }

  // ---- routines and the budget

  private routine(slot: RoutineSlot): { action: string; period: number } {
    const op = this.op as Operation;
    const list = (op.routines[slot] ??= shuffled(ROUTINES[slot], this.env.random));
    const period = Math.floor((this.env.now() - op.start) / ORB_TIMES.routinePeriod);
    this.wakes.push(op.start + (period + 1) * ORB_TIMES.routinePeriod);
    return { action: list[period % list.length], period };
  }

  /** Whether a playful action may play in the scene of this key: once per budget window, page-wide. */
  private allowed(key: string): boolean {
    const known = this.budget.decisions.get(key);
    if (known !== undefined) return known;
    const now = this.env.now();
    const yes = now - this.budget.lastPlay >= ORB_TIMES.budget;
    if (yes) this.budget.lastPlay = now;
    this.budget.decisions.set(key, yes);
    return yes;
  }

  private budgeted(scene: OrbScene): OrbScene {
    const action = scene.action;
    if (!action) return scene;
    if (action.type === "compare") return { ...scene, action: { ...action, point: this.allowed(scene.key) } };
    if (!PLAYFUL.has(action.type) || this.allowed(scene.key)) return scene;
    const out = { ...scene };
    delete out.action;
    return out;
  }

  // ---- the choice

  private scene(key: string, parts: Partial<OrbScene>): OrbScene {
    return { ...BASE, ...parts, key };
  }

  private streamingScene(state: OrbChatState): OrbScene | null {
    const op = this.op as Operation;
    const now = this.env.now();
    if (now - op.start < ORB_TIMES.visibleAfter) return null;
    if (this.mid && this.mid.until > now) return this.scene(`op${op.id}-${this.mid.key}`, this.mid.scene);
    const running = [...state.execs].reverse().find((e) => e.status === "inProgress");
    if (running) {
      const name = running.command ?? "";
      const key = `op${op.id}-run-${running.id ?? ""}`;
      if (running.kind !== "tool") {
        const r = this.routine("tool");
        const caption = running.kind !== "command" && running.label ? running.label : "Выполнение команды";
        return this.scene(`${key}-${r.period}`, { expression: "focused", cloud: "dense", action: { type: r.action }, working: true, caption });
      }
      if (name === "plugin_install") return this.scene(key, { expression: "focused", action: { type: "join" }, caption: toolLabel(name) });
      if (isReadingTool(name)) return this.scene(key, { expression: "attentive", cloud: "dense", action: { type: "cards" }, caption: toolLabel(name) });
      const r = this.routine("tool");
      return this.scene(`${key}-${r.period}`, { expression: "focused", cloud: "dense", action: { type: r.action }, working: true, caption: toolLabel(name) });
    }
    if (state.phaseStage === "loading") {
      const r = this.routine("work");
      if (r.period === 0) return this.scene(`op${op.id}-load-0`, { expression: "focused", cloud: "assemble", working: true, entrance: "center" });
      return this.scene(`op${op.id}-load-${r.period}`, {
        expression: "focused",
        cloud: "loose",
        ...(r.action === "scan" ? { working: true } : { action: { type: r.action } }),
      });
    }
    if (state.bodyStarted) {
      const r = this.routine("answer");
      return this.scene(`op${op.id}-answer-${r.period}`, { expression: "focused", cloud: "loose", entrance: "eyes", ...(r.action === "still" ? {} : { action: { type: r.action } }) });
    }
    const r = this.routine("work");
    return this.scene(`op${op.id}-work-${r.period}`, {
      expression: r.action === "think" || r.action === "orbit" ? "curious" : "focused",
      cloud: "dense",
      ...(r.action === "scan" ? { working: true } : { action: { type: r.action } }),
      entrance: "peek",
      caption: this.passing && this.passing.until > now ? this.passing.text : "",
    });
  }

  private pick(state: OrbChatState): OrbScene | null {
    const now = this.env.now();
    if (this.mode === "off") return null;
    if (state.awaiting && state.awaitingKind === "review") {
      return this.scene("review", { expression: "attentive", cloud: "loose", action: { type: "compare" }, entrance: "peek", caption: "Изменения подготовлены. Проверьте перед применением" });
    }
    if (state.awaiting) return this.scene(`waiting-${this.opCount}`, { expression: "waiting", cloud: "loose", action: { type: "point", dir: "up-left" }, entrance: "peek" });
    if (this.errorHold) return this.scene(`error-${this.opCount}`, { expression: "warning", cloud: "loose", action: { type: "warn" } });
    if (state.streaming && this.op) return this.streamingScene(state);
    if (this.flash && this.flash.until > now) return this.scene(this.flash.key, { ...this.flash.scene, essential: this.flash.essential });
    if (this.mode !== "always" && now < this.typingUntil) return null;
    if (this.mode === "always") return this.scene("rest", { expression: "neutral", cloud: "loose", entrance: "peek", interactive: true });
    return null;
  }

  private spotKey(scene: OrbScene): string {
    if (this.streaming && this.op) return `op-${this.op.id}`;
    if (this.mode === "always") {
      const period = Math.floor(this.env.now() / ORB_TIMES.restSpot);
      this.wakes.push((period + 1) * ORB_TIMES.restSpot);
      return `rest-${period}`;
    }
    return scene.key;
  }

  private seedFor(key: string): number {
    const known = this.seeds.get(key);
    if (known !== undefined) return known;
    const seed = Math.min(999, Math.floor(this.env.random() * 1000));
    this.seeds.set(key, seed);
    if (this.seeds.size > MAX_SEEDS) this.seeds.delete(this.seeds.keys().next().value as string);
    return seed;
  }

  private hidden(scene: OrbScene): OrbScene {
    return { ...scene, visible: false, caption: "", interactive: false };
  }

  private collectWakes(): void {
    const t = ORB_TIMES.wakeAfter;
    if (this.flash) this.wakes.push(this.flash.until + t);
    if (this.mid) this.wakes.push(this.mid.until + t);
    if (this.passing) this.wakes.push(this.passing.until + t);
    if (Number.isFinite(this.typingUntil)) this.wakes.push(this.typingUntil + t);
    if (this.op && !this.op.visible) this.wakes.push(this.op.start + ORB_TIMES.visibleAfter);
  }

  /** The scene for this render; the same value as last time when nothing changed. */
  choose(state: OrbChatState): OrbScene | null {
    this.wakes = [];
    this.follow(state);
    this.collectWakes();
    if (this.mode === "off") {
      this.last = null;
      return null;
    }
    let next = this.pick(state);
    if (next) {
      next = this.budgeted(next);
      if (!next.caption && this.passing && this.passing.until > this.env.now()) next = { ...next, caption: this.passing.text };
      next = { ...next, spot: { seed: this.seedFor(this.spotKey(next)), near: state.awaiting ? "field" : "any" } };
      this.lastVisible = next;
    } else {
      next = this.lastVisible ? this.hidden(this.lastVisible) : null;
    }
    if (next && this.last && JSON.stringify(next) === JSON.stringify(this.last)) return this.last;
    this.last = next;
    return next;
  }
}

/** The figure beside a notice: thoughtful for a conflict, worried for a failed save or export; none for others. */
export function noticeScene(kind: string, id: string): OrbScene | null {
  if (kind === "conflict") return { ...BASE, key: id, expression: "neutral", action: { type: "sheets" } };
  if (kind === "save-failed" || kind === "export-failed") return { ...BASE, key: id, expression: "warning", action: { type: "package" } };
  return null;
}
