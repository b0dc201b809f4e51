// The state behind one open chat: its messages, the answer being streamed into it, and saving.
// A run keeps writing into its own chat when the user switches away; the screen is updated at
// most once per animation frame, the store at most every 1.5 s while an answer streams.
import { host } from "../../platform/host";
import { abortError, isAbort } from "../../model/errors";
import type { ModelClient, ModelMessage, TurnOptions } from "../../model/modelClient";
import type { ToolCall } from "../../model/compatible";
import { chatStore as defaultStore, type ChatStore } from "./chatStore";
import { mergeChat } from "./chatMerge";
import { doneWorkNote, historyBudgetFor, historyChars, modelHistory, plainAnswer, showsWords, sinceCompaction, userRecordForModel, withoutFailedRepeats, type ChatMessage, type ImageRoute } from "./history";
import { answeredCodexRun, askedCodexRun, codexQuestionId, endedCodexRun, liveCodexTurns, normaliseCodexRuns, withdrawnCodexRun } from "./codexRun";
import type { CodexQuestion } from "../../model/codex";
import { routeKey } from "../../model/modelClient";
import { CORE_LOST, isCoreLost, isCutOff, isDrivenElsewhere, isRunConflict, leavesRunAsItIs } from "../../agent/agent";
import { endsRunFirst, isContinueRequest, kernelErrorText, projectRun, REFUSALS, STEER_TEXTS, mergeSavedProjections, undoErrorText, undoHistoryNote, TurnContent, type ChatTurn, type Projection, type RunSnapshot, type ResearchPackage } from "../../agent/agent";
import { exchanges, insertCompaction, joinSummaries, NOTHING_TO_COMPACT, overflowsWindow, packParts, partOutputCap, planCompaction, type CompactionPlan } from "./compaction";
import type { EngineStatus } from "../../agent/kernelRunClient";
import type { TurnReports } from "../../agent/turnReports";
import { loadingAt, readPhaseStats, recordPhaseStats, startReports, type Phase } from "../../model/phases";
import { withAgentEvent, withBudget, withUsage } from "./turnRecord";
import { SAVE_DELAY_MS, PUBLISH_INTERVAL_MS, AUTO_COMPACTION_FAILED, SAVE_ERROR, type SessionState, type SessionPhase, type RefusedEffort, STEER_ATTACHMENTS, type TurnInputs, type SendOptions, CONTINUE_WORD, END_FAILED, RETRY_WAITS, ATTACH_ENDED, type RunControlsPort, type ControlResult, type Scheduler } from "./sessionTypes";
import { imageRoute, imagesIn, retryPlace, ENDED, LIVE_RUN, hasRunId, isBlockedRun, cancelledProjection, waitsForAnswer, stoppedRun, lastRunMessage, unfinishedRun, runOfSummary, currentRuns, goesOn, resumingAnswer, readLength } from "./sessionRules";
import { planSend, resumeOf, withTurnRecords, type SendPlan } from "./sendPlan";

export * from "./sessionTypes";
export { currentRuns, liveAnswerId } from "./sessionRules";

// How long a new kernel task's turn waits for its Start before it is drawn all the same (holdTurn).
const TURN_AWAITS_START_MS = 50;

type HeldTurn = { onShown?: () => void; started?: () => void };

const browserScheduler: Scheduler = {
  frame: (fn) => (typeof requestAnimationFrame === "function" ? requestAnimationFrame(() => fn()) : setTimeout(fn, 16)),
  timeout: (fn, ms) => setTimeout(fn, ms),
  clear: (t) => clearTimeout(t),
  now: () => Date.now(),
};

export class ChatSessionController {
  private state: SessionState;
  private listeners = new Set<() => void>();
  private abort: AbortController | null = null;
  private frameQueued = false;
  private saveTimer: ReturnType<typeof setTimeout> | null = null;
  private dirty = false;
  private live: { id: string; content: string } | null = null;
  onSettled?: (messages: ChatMessage[]) => void;
  onAnswer?: (m: ChatMessage) => void;
  /** The provider refused the reasoning level of a turn of this chat. */
  onEffortRefused?: (refused: RefusedEffort) => void;

  constructor(
    readonly key: string | null,
    readonly chatId: string,
    private store: ChatStore = defaultStore,
    private sched: Scheduler = browserScheduler,
  ) {
    const sync = key ? store.readChatSync(key) : [];
    const messages = this.normalised((sync ?? []) as ChatMessage[]);
    this.state = { messages, isStreaming: false, streamingId: null, followingId: null, resumingId: resumingAnswer(messages), error: null, loading: sync === undefined, compacting: false, compactionProgress: null, canSteer: false, steeringBusy: false, runError: null, codexQuestionId: null, phase: null, agentRuntime: null };
    this.shown = this.state;
    if (sync === undefined && key) void this.load(key);
    if (key) this.unwatch = store.watch(key, (from, to) => this.adopt(from as ChatMessage[], to as ChatMessage[]));
  }
  private unwatch: (() => void) | null = null;

  /** Another page or window stored this chat: what it stored is shown, with this page's own changes put onto it. */
  private adopt(from: ChatMessage[], to: ChatMessage[]) {
    if (this.closed) return;
    // while a new task waits for the kernel's word, what another page stored waits too: the kernel
    // takes one of two tasks sent at once, and the other's records must not show beside them meanwhile
    if (this.awaitingKernel) {
      this.heldAdoption = { from: this.heldAdoption?.from ?? from, to };
      return;
    }
    const current = this.materialise() ?? this.state.messages;
    this.pending = mergeChat(from, to, current).messages as ChatMessage[];
    const waiting = this.followLive();
    this.publish();
    if (waiting) this.set({ resumingId: waiting });
  }

  // Without its core the page shows the answer as the run left it, still at work, and says why
  // nothing moves; once the core is back the chat lays its runs over its messages again and the
  // run, taken back, goes on here.
  private coreLost(answerId: string) {
    this.set({ error: CORE_LOST, resumingId: answerId });
    if (this.unwaitCore) return;
    const back = host()?.onReconnect?.(() => {
      this.unwaitCore?.();
      this.unwaitCore = null;
      void this.coreBack();
    });
    this.unwaitCore = back ?? null;
  }
  private unwaitCore: (() => void) | null = null;

  private async coreBack() {
    if (this.closed) return;
    if (this.state.error === CORE_LOST) this.set({ error: null });
    this.dirty = true;
    void this.save();
    this.restoreBegun = false;
    if (this.followInputs) await this.restoreRuns(this.followInputs);
  }

  private awaitingKernel = false;
  private heldAdoption: { from: ChatMessage[]; to: ChatMessage[] } | null = null;

  private kernelAnswered() {
    this.awaitingKernel = false;
    const held = this.heldAdoption;
    this.heldAdoption = null;
    if (held) this.adopt(held.from, held.to);
  }

  /**
   * Follows the chat's newest answer while another page writes it: its run is shown live here, with
   * its Stop, and a message sent here steers it. An answer another page has just begun has no run on
   * record yet; the kernel is asked for it all the same. Before the chat has laid its runs over its
   * messages the answer waits for the kernel's word: its id, to be shown live meanwhile.
   */
  private followLive(): string | null {
    // while the chat takes its runs back, that decides whether a live one is driven here or followed:
    // a follow begun beside it would take the run over a second time and refuse its drive
    if (this.state.isStreaming || this.stopObserving || this.takingOver) return null;
    const list = this.pending ?? this.state.messages;
    const last = list[list.length - 1];
    if (!last || last.role !== "assistant" || last.isError || last.isCancelled) return null;
    if (hasRunId(last.agentRun) ? !goesOn(last.agentRun) : last.content !== "") return null;
    if (!this.followInputs?.agent?.observeBackground) return last.id;
    this.observe(last.id, this.followInputs.agent, this.followInputs, !hasRunId(last.agentRun));
    return null;
  }

  /** The registry lets go of an idle controller: it no longer follows its chat. */
  detach() {
    this.unwatch?.();
    this.unwatch = null;
  }

  private async load(key: string) {
    const loaded = this.normalised((await this.store.readChat(key)) as ChatMessage[]);
    const added = this.state.messages;
    const messages = [...loaded, ...added];
    this.set({ messages, loading: false, resumingId: resumingAnswer(messages) });
  }

  private get chatKey() {
    return (this.key ?? "") + "|" + this.chatId;
  }

  /** A stored list as it is shown: a Codex turn no session of this page drives any more is over. */
  private normalised(list: ChatMessage[]): ChatMessage[] {
    return normaliseCodexRuns(list, (id) => liveCodexTurns.has(this.chatKey, id));
  }

  getState = () => this.state;
  /** The state as the screen was last told of it: what the chat view draws. */
  shownState = () => this.shown;
  private shown: SessionState;

  /** The streaming turn's phase alone, for the live line: it renders again only when the phase changes. */
  readonly phaseSource = {
    subscribe: (fn: () => void) => this.subscribe(fn),
    current: () => this.state.phase as { stage: string; percent?: number } | null,
  };

  subscribe = (fn: () => void) => this.listen(this.listeners, fn);

  /**
   * The screen's subscription: told of every change as the other listeners are, except of a new
   * kernel task's turn, which it hears of with the next frame (or sooner, before the turn's records
   * are first saved). The turn's first requests then leave before the render that draws it, which a
   * frame draws no later than a render at once would be; every other listener hears of it at once.
   */
  subscribeShown = (fn: () => void) => this.listen(this.viewers, fn);
  private viewers = new Set<() => void>();

  private listen(into: Set<() => void>, fn: () => void) {
    into.add(fn);
    return () => {
      into.delete(fn);
      // the user left the chat: what is not saved yet is saved now, not when the timer fires
      if (!this.listeners.size && !this.viewers.size && this.dirty) this.saveSoon(0);
    };
  }

  private set(patch: Partial<SessionState>) {
    const next = { ...this.state, ...patch };
    this.state = next;
    // the streaming or followed message's run decides, so it is read again with every change
    next.canSteer = (next.isStreaming || next.followingId !== null) && this.steerable();
    for (const fn of this.listeners) fn();
    if (!this.heldTurn) this.tellViewers();
  }

  private tellViewers() {
    this.shown = this.state;
    for (const fn of this.viewers) fn();
  }

  // A new turn the screen is not told of yet; `onShown` runs as it is, `started` once its Start has gone.
  private heldTurn: HeldTurn | null = null;

  // Shown on a frame, which draws it; until then the page is free for the answers of the folder's
  // reads the key's handler sent, and for Start after them. The desktop window draws it on the next
  // frame: there the drawing and the bridge's answers share one main thread, and a Start sent before
  // that frame waited behind it all the same (side by side: 10 ms later to the model, 20 ms later on
  // the screen). The browser host's calls go by the page's socket while the page draws: there it is
  // drawn on the frame after its Start has gone, and the core and the kernel take Start meanwhile. A
  // folder slow to answer keeps it off the screen no longer than TURN_AWAITS_START_MS.
  private holdTurn(onShown: (() => void) | undefined) {
    const held: HeldTurn = { onShown };
    this.heldTurn = held;
    const draw = () =>
      this.sched.frame(() => {
        if (this.heldTurn === held) this.showTurn();
      });
    if (host()?.kind !== "browser") return draw();
    const bound = this.sched.timeout(() => held.started?.(), TURN_AWAITS_START_MS);
    held.started = () => {
      held.started = undefined;
      this.sched.clear(bound);
      draw();
    };
  }

  private showTurn() {
    const held = this.heldTurn;
    if (!held) return;
    this.heldTurn = null;
    this.tellViewers();
    held.onShown?.();
  }

  /** Applies a change to the messages; while streaming, the screen catches up on the next frame. */
  private change(fn: (m: ChatMessage[]) => ChatMessage[], immediate = false, save = true) {
    this.materialise();
    this.pending = fn(this.pending ?? this.state.messages);
    this.dirty = true;
    if (immediate) {
      this.publish();
      if (save) this.saveSoon(0);
      return;
    }
    this.schedulePublish();
    this.saveSoon(SAVE_DELAY_MS);
  }
  private pending: ChatMessage[] | null = null;

  /** The list with the streaming answer's text put in; one copy per frame, not per piece. */
  private materialise(): ChatMessage[] | null {
    if (this.live) {
      const { id, content } = this.live;
      this.live = null;
      const list = [...(this.pending ?? this.state.messages)];
      for (let i = list.length - 1; i >= 0; i--)
        if (list[i].id === id) {
          list[i] = { ...list[i], content };
          break;
        }
      this.pending = list;
    }
    return this.pending;
  }

  private publish() {
    const messages = this.materialise();
    if (!messages) return;
    this.pending = null;
    this.set({ messages });
  }

  // An answer's first piece is drawn with the next frame, and so is the one that brings its first
  // words after a task's phase lines (drawn just before, they would hold the words 40 ms); the pieces
  // after them at most every 40 ms.
  private streamPiece(id: string, content: string) {
    this.live = { id, content };
    this.dirty = true;
    const firstWords = !this.wordsShown && showsWords(content);
    if (firstWords) this.wordsShown = true;
    this.schedulePublish(!this.firstPieceShown || firstWords);
    this.firstPieceShown = true;
    this.saveSoon(SAVE_DELAY_MS);
  }
  private firstPieceShown = false;
  private wordsShown = false;

  /**
   * On an animation frame, and no sooner than 40 ms after the last update of the screen unless
   * `now`: then on the next frame, which leaves what the turn does in the meantime (its requests)
   * to go first, and draws it no later than a render at once would be.
   */
  private schedulePublish(now = false) {
    if (this.frameQueued && !now) return;
    this.frameQueued = true;
    const show = () =>
      this.sched.frame(() => {
        this.frameQueued = false;
        this.lastPublish = this.sched.now();
        this.publish();
      });
    const wait = now ? 0 : PUBLISH_INTERVAL_MS - (this.sched.now() - this.lastPublish);
    if (wait > 0) this.sched.timeout(show, wait);
    else show();
  }
  private lastPublish = -Infinity;

  private saveSoon(ms: number) {
    if (!this.key) return;
    if (ms === 0) {
      if (this.saveTimer) this.sched.clear(this.saveTimer);
      this.saveTimer = null;
      void this.save();
      return;
    }
    if (this.saveTimer) return;
    this.saveTimer = this.sched.timeout(() => {
      this.saveTimer = null;
      void this.save();
    }, ms);
  }

  async save(): Promise<boolean> {
    // the view's changes beside a new turn are stored before its records
    this.showTurn();
    if (!this.key || !this.dirty || this.closed) return true;
    this.dirty = false;
    const messages = this.materialise() ?? this.state.messages;
    const ok = await this.store.writeChat(this.key, messages);
    // a page that lost its core says that, which is why nothing can be stored now
    if (!ok && this.state.error !== CORE_LOST) this.set({ error: SAVE_ERROR });
    else if (this.state.error === SAVE_ERROR) this.set({ error: null });
    return ok;
  }

  /**
   * Ids keep their old form, prefix and milliseconds, so stored chats read as before; a second
   * record of the same kind in the same millisecond gets a counter after it. Only the ids of the
   * last milliseconds are remembered apart from the list: an older one cannot come again unless
   * the clock goes back, and then the list still has it.
   */
  private newId(prefix: string, at: number): string {
    const list = this.pending ?? this.state.messages;
    for (const [issued, time] of this.issued) if (time < at - 1) this.issued.delete(issued);
    const taken = (id: string) => this.issued.has(id) || list.some((m) => m.id === id);
    let id = `${prefix}-${at}`;
    for (let n = 2; taken(id); n++) id = `${prefix}-${at}-${n}`;
    this.issued.set(id, at);
    return id;
  }
  private issued = new Map<string, number>();

  private updateMessage(id: string, fn: (m: ChatMessage) => ChatMessage, immediate = false) {
    this.change((list) => list.map((m) => (m.id === id ? fn(m) : m)), immediate);
  }

  /** false when nothing was sent: blank text, or this chat already streams. */
  async send(text: string, inputs: TurnInputs | null, opts: SendOptions = {}): Promise<boolean> {
    if (opts.answerQuestionId !== undefined && opts.answerQuestionId === this.state.codexQuestionId) return this.answerCodex(text, opts);
    // a live run the chat is taking back (the page was reloaded mid-answer) takes this message as it
    // would have before the reload, once it streams here again; sent before the chat began to take
    // it back, the message has it taken back first instead of starting a task beside it
    if (!opts.attach && !this.takingOver && this.state.resumingId !== null && inputs?.agent?.savedRuns) void this.restoreRuns(inputs, opts.inputsFor);
    if (!opts.attach && this.takingOver) await this.takingOver;
    if (!opts.attach && this.isLive() && this.steerable()) {
      if (opts.attachments?.length) {
        this.set({ error: STEER_ATTACHMENTS });
        return false;
      }
      const steered = await this.steer(text);
      if (steered) opts.onAccepted?.();
      return steered;
    }
    if (this.isLive() || this.state.compacting || (!opts.attach && !text.trim() && !opts.displayText?.trim())) return false;
    if (!inputs) {
      this.set({ error: "Модель не выбрана или не загружена" });
      return false;
    }
    const plan = planSend({ text, inputs, opts, current: this.pending ?? this.state.messages, now: this.sched.now(), newId: (prefix, at) => this.newId(prefix, at), ended: this.ended });
    if (!plan) return false;
    if ("refused" in plan) {
      this.set({ error: plan.refused });
      return false;
    }
    const assistantId = plan.assistant.id;
    this.followInputs = inputs;
    // A new kernel task is stored, and the send counts as made, once the kernel has taken it: one it
    // refuses (the chat's run is live on another page) takes its records out again unseen elsewhere.
    const deferred = !!inputs.agent?.usesKernel?.() && plan.decision.kind === "new";
    if (deferred) this.holdTurn(opts.onShown);
    else opts.onShown?.();
    this.change((list) => withTurnRecords(list, plan, opts.retryOf?.userId), true, !deferred);
    this.set({ isStreaming: true, streamingId: assistantId, resumingId: null, error: null, runError: null });
    if (plan.codex) liveCodexTurns.add(this.chatKey, assistantId);
    let made = false;
    this.awaitingKernel = deferred;
    const accept = () => {
      if (made) return;
      made = true;
      if (deferred) this.saveSoon(0);
      this.kernelAnswered();
      opts.onAccepted?.();
    };
    if (!deferred) accept();
    const abort = new AbortController();
    this.abort = abort;
    const started = this.sched.now();
    if (inputs.loadModel && !(await this.loadModelFirst(plan, inputs, abort))) return accept(), true;
    return this.runTurn(plan, text, inputs, opts, abort, started, accept);
  }

  /** Loads the turn's local model; false when the turn ended there (stopped, or the load failed). */
  private async loadModelFirst(plan: SendPlan, inputs: TurnInputs, abort: AbortController): Promise<boolean> {
    const assistantId = plan.assistant.id;
    const endLoading = this.loadingReports(routeKey(inputs.turn.provider, inputs.turn.model));
    try {
      await inputs.loadModel!(abort.signal);
      endLoading(!abort.signal.aborted);
      if (abort.signal.aborted) throw Object.assign(new Error("Операция отменена"), { name: "AbortError" });
      return true;
    } catch (e) {
      endLoading(false);
      const cancelled = isAbort(e) || abort.signal.aborted;
      const message = e instanceof Error ? e.message : String(e);
      this.updateMessage(
        assistantId,
        (m) => (cancelled ? { ...m, isCancelled: true, duration: 0 } : { ...m, content: "Ошибка загрузки модели", isError: true, errorMessage: message }),
        true,
      );
      if (!cancelled) this.set({ error: "Не удалось загрузить модель: " + message });
      if (this.abort === abort) this.abort = null;
      if (plan.codex) this.endCodex(assistantId, cancelled ? "cancelled" : "failed");
      this.set({ isStreaming: false, streamingId: null, phase: null });
      await this.save();
      this.onSettled?.(this.state.messages);
      return false;
    }
  }

  /** The turn from the model's messages to its saved answer; whether the send stands. */
  private async runTurn(plan: SendPlan, text: string, inputs: TurnInputs, opts: SendOptions, abort: AbortController, started: number, accept: () => void): Promise<boolean> {
    const { prior, continues } = plan;
    this.firstPieceShown = false;
    this.wordsShown = false;
    const assistantId = plan.assistant.id;
    // a taken-back run streams on from where the run stands; what the chat had shown stays until then
    // a kernel run's projections own the message once its final one is in
    const live = new TurnContent(opts.attach?.base ?? (continues && prior ? prior.content : ""));
    const startContent = live.content;
    // the words shown of a step that is asked again stay until the run has written as much again
    let floor = opts.attach?.shown ?? null;
    const floorLength = floor === null ? 0 : readLength(floor);
    const shown = () => {
      if (floor !== null && readLength(live.content) < floorLength) return floor;
      floor = null;
      return live.content;
    };
    const turn: { final: Projection | null } = { final: null };
    let accepted = true;
    let outcome: "completed" | "failed" = "completed";
    // the run is another page's: this one follows it, and a new message steers it there
    let elsewhere = false;
    const agent = inputs.agent;
    this.agent = agent ?? null;
    if (agent?.engineStatus) this.readRuntime(agent);
    const reports = this.turnReports(assistantId, inputs, () => this.abort === abort);
    try {
      const messages = await this.turnMessages(plan, inputs, opts, abort.signal);
      const stream = agent
        ? agent.stream(messages, abort.signal, this.agentMeta(plan, text, opts, reports, live, turn, accept))
        : inputs.client.chatStream({ ...inputs.turn, messages, executeTool: inputs.executeTool, onPhase: reports.onPhase }, abort.signal);
      for await (const piece of stream) {
        live.chunk(piece);
        this.streamPiece(assistantId, shown());
      }
      // a stream may end quietly on a stop; the answer is still a stopped one
      if (abort.signal.aborted) throw abortError(abort.signal);
      this.endTurn(plan, inputs, live.content, turn.final, reports.reported(), started);
    } catch (e) {
      const content = live.content;
      const duration = (this.sched.now() - started) / 1000;
      if (isAbort(e) || abort.signal.aborted) {
        this.updateMessage(assistantId, (m) => ({ ...m, content, isCancelled: true, duration }), true);
      } else if (leavesRunAsItIs(e)) {
        // the page is going away or has lost the core, not the run: the answer is kept as it shows,
        // to go on when the chat opens again or the core is back
        this.updateMessage(assistantId, (m) => ({ ...m, content: shown() }), true);
        if (isCoreLost(e)) this.coreLost(assistantId);
      } else if (agent && content === startContent && (isDrivenElsewhere(e) || (isRunConflict(e) && plan.decision.kind === "new"))) {
        elsewhere = true;
        accepted = false;
        this.withdrawRecords(plan);
        // the run another page stored is live here from the moment this turn ends
        const last = (this.pending ?? this.state.messages).at(-1);
        if (last?.role === "assistant" && goesOn(last.agentRun)) this.set({ followingId: last.id });
      } else {
        outcome = "failed";
        accepted = this.failTurn(plan, e, !!agent, content, content === startContent, turn.final !== null, duration);
      }
    } finally {
      if (!elsewhere) accept();
      opts.onRunLive?.();
      if (this.abort === abort) this.abort = null;
      if (this.agent === agent) this.agent = null;
      if (plan.codex) this.endCodex(assistantId, abort.signal.aborted ? "cancelled" : outcome);
      this.publish();
      this.set({ isStreaming: false, streamingId: null, phase: null });
      await this.save();
      this.onSettled?.(this.state.messages);
      const done = this.state.messages.find((m) => m.id === assistantId);
      if (done && !elsewhere) this.onAnswer?.(done);
    }
    return elsewhere ? this.joinLiveRun(plan, text, inputs, accept) : accepted;
  }

  // The records a send put in, taken out again: a new task's, or the answer it made live again.
  private withdrawRecords({ user, assistant, prior, decision }: SendPlan) {
    this.change((list) => {
      if (decision.kind !== "new") return list.map((m) => (m.id === prior?.id ? prior : m));
      return list.filter((m) => m.id !== user.id && m.id !== assistant.id);
    }, true);
    this.kernelAnswered();
  }

  /**
   * A send that met the chat's run live on another page: it goes to that run as it would from the
   * page that drives it. The records this send put in are taken out again (a new task's, or the
   * live answer made live again here), the run is followed here, and a new text steers it.
   */
  private async joinLiveRun(plan: SendPlan, text: string, inputs: TurnInputs, accept: () => void): Promise<boolean> {
    const { decision } = plan;
    this.followInputs ??= inputs;
    const saved = await inputs.agent?.savedRuns?.().catch(() => []);
    if (saved?.length) this.change((list) => mergeSavedProjections(list, currentRuns(list, saved)).messages, true);
    const live = saved?.find((p) => goesOn(p.agentRun));
    // the run ended before the text could go to it: the text stays, and the chat says why
    if (!live) return this.set({ followingId: null, ...(decision.kind === "new" ? { error: STEER_TEXTS.ended } : {}) }), false;
    this.observe(live.assistantId, inputs.agent, inputs);
    if (decision.kind !== "new") return false;
    // a run that cannot take the text is refused by the steer, which says why
    const steered = await this.steer(text);
    if (steered) accept();
    return steered;
  }

  /** The model's messages for the turn: prompts, the history within its budget (compacted first when it overflows), notes and the new text. */
  private async turnMessages(plan: SendPlan, inputs: TurnInputs, opts: SendOptions, signal: AbortSignal): Promise<ModelMessage[]> {
    const { before, apiText, continues, retryAt } = plan;
    const recall = continues || retryAt ? null : await this.recall(inputs, apiText, signal);
    const budget = historyBudgetFor(sinceCompaction(before), Math.max(0, inputs.historyCharBudget - apiText.length - (recall?.length ?? 0)), inputs.historyTokenizer);
    let history = before;
    const sent = sinceCompaction(withoutFailedRepeats(before, apiText));
    if (!continues && opts.autoCompact !== false && (historyChars(sent) > budget || overflowsWindow(sent, apiText, inputs.historyTokenizer))) {
      const compaction = planCompaction(before, inputs.historyCharBudget);
      if (compaction) history = await this.compactBeforeSend(compaction, inputs, signal, history);
    }
    // a retry goes on with its question where it stands
    if (!retryAt) history = withoutFailedRepeats(history, apiText);
    const system = (content: string | null | undefined): ModelMessage[] => (content ? [{ role: "system", content }] : []);
    const undone = history.flatMap((m) => (m.role === "assistant" ? [undoHistoryNote(m)] : [])).filter(Boolean);
    return [
      ...inputs.systemPrompts.filter(Boolean).map((content) => ({ role: "system" as const, content })),
      ...modelHistory(history, budget, imageRoute(inputs), imagesIn(opts.apiParts)),
      ...system(undone.join("\n\n")),
      ...system(doneWorkNote(history)),
      ...system(recall),
      { role: "user", content: opts.apiParts ?? apiText },
    ];
  }

  /** What the agent engine is told of the turn, and how its run's projections land in the answer. */
  private agentMeta(plan: SendPlan, text: string, opts: SendOptions, reports: Required<TurnReports>, live: TurnContent, turn: { final: Projection | null }, accept: () => void) {
    const assistantId = plan.assistant.id;
    const projected = (p: Projection) => ({ content: p.content, agentRun: p.agentRun, ...(p.duration != null ? { duration: p.duration } : {}) });
    return {
      assistantId,
      text: plan.apiText,
      userInput: opts.userInput ?? text,
      ...(plan.sourcePaths.length ? { sourcePaths: plan.sourcePaths } : {}),
      ...(opts.attachments?.length ? { attachments: opts.attachments } : {}),
      ...resumeOf(plan.decision),
      ...reports,
      onStartSent: () => this.heldTurn?.started?.(),
      onRun: (run: Readonly<Record<string, unknown>>) => {
        this.updateMessage(assistantId, (m) => ({ ...m, agentRun: run }));
        accept();
        opts.onRunLive?.();
      },
      onCheckpointProjection: (p: Projection) => {
        live.content = p.content;
        this.updateMessage(assistantId, (m) => ({ ...m, ...projected(p) }));
      },
      onFinalProjection: (p: Projection) => {
        turn.final = p;
        live.final(p.content);
        // the run's end decides whether the answer failed: a retried failure is one no longer
        this.updateMessage(assistantId, (m) => ({ ...m, ...projected(p), isError: p.isError, errorMessage: p.errorMessage }));
      },
    };
  }

  /** A turn that ended as it should: its answer, its duration and, for a plain stream, its usage. */
  private endTurn(plan: SendPlan, inputs: TurnInputs, content: string, final: Projection | null, reported: boolean, started: number) {
    let usage: Record<string, unknown> | undefined;
    const tag = /<velquin-usage>([\s\S]*?)<\/velquin-usage>/g;
    for (const m of content.matchAll(tag)) {
      try {
        usage = JSON.parse(m[1]);
      } catch {
        // a broken tag is only text
      }
    }
    const finalDuration = final?.duration;
    const earlier = plan.continues && typeof plan.prior?.duration === "number" ? plan.prior.duration : 0;
    const duration = finalDuration != null && Number.isFinite(finalDuration) ? finalDuration : earlier + (this.sched.now() - started) / 1000;
    this.updateMessage(
      plan.assistant.id,
      (m) => ({
        ...m,
        content,
        duration,
        // a turn that reported its requests keeps their record; the plain stream has only its tags
        ...(usage && !reported ? { modelUsage: { modelId: inputs.turn.model, inputTokens: usage.inputTokens, outputTokens: usage.outputTokens, promptChars: usage.promptChars, totalMs: Math.round(duration * 1000) } } : {}),
      }),
      true,
    );
  }

  /** A turn that failed: the error is shown, and the answer says so unless the run's end already does; whether the send stands. */
  private failTurn(plan: SendPlan, e: unknown, viaAgent: boolean, content: string, unchanged: boolean, finalArrived: boolean, duration: number): boolean {
    const { prior, continues } = plan;
    const message = (viaAgent ? kernelErrorText(e) : e instanceof Error ? e.message : String(e)).trim();
    this.set({ error: message, runError: message });
    // the final projection of a failed run already carries its error line
    if (finalArrived) return true;
    if (continues && prior && unchanged) {
      // nothing of the run changed: the message stays as it was
      this.updateMessage(plan.assistant.id, () => prior, true);
      return false;
    }
    const budget = (e as { contextBudget?: unknown } | null)?.contextBudget;
    const shown = (content ? content + "\n\n" : "") + "Ошибка: " + message;
    this.updateMessage(plan.assistant.id, (m) => ({ ...m, content: shown, isError: true, errorMessage: message, duration, ...(budget ? { contextBudget: budget } : {}) }), true);
    return true;
  }

  private setPhase(phase: SessionPhase | null) {
    if (phase !== this.state.phase) this.set({ phase });
  }

  /**
   * A model loaded before the turn shows its progress from the load time remembered for its route,
   * and a finished load is remembered for the next one.
   */
  private loadingReports(route: string): (loaded: boolean) => void {
    const stats = readPhaseStats(route);
    const started = this.sched.now();
    const stop = startReports((elapsed) => loadingAt(stats, elapsed), (phase) => this.setPhase(phase), () => this.sched.now());
    return (loaded) => {
      stop();
      if (loaded) recordPhaseStats(route, { loadMs: this.sched.now() - started });
    };
  }

  /** Asks which engine carries the chat's turns; a failed question leaves what was known. */
  private readRuntime(agent: ChatTurn) {
    agent.engineStatus?.().then(
      (agentRuntime) => this.set({ agentRuntime }),
      () => undefined,
    );
  }

  /**
   * What the turn reports besides its text, applied to its record through the run's writer (so the
   * screen catches up at most every 40 ms) and to the phase; nothing once the turn is over.
   */
  private turnReports(id: string, inputs: TurnInputs, live: () => boolean): Required<TurnReports> & { reported(): boolean } {
    const model = inputs.turn.model;
    let round = 0;
    let request = id + ":0";
    let reported = false;
    const update = (fn: (m: ChatMessage) => ChatMessage) => {
      if (live()) this.updateMessage(id, fn);
    };
    return {
      reported: () => reported,
      onPhase: (phase) => {
        if (!live()) return;
        // the end of a model's load or prompt reading does not end an engine status
        if (phase) this.setPhase(phase);
        else if (this.state.phase?.stage === "loading" || this.state.phase?.stage === "prompt") this.setPhase(null);
      },
      onAgentStatus: (status) => {
        if (!live()) return;
        this.setPhase({ ...status });
        update((m) => withAgentEvent(m, status, this.sched.now()));
      },
      onContextBudget: (report) => {
        reported = true;
        round += 1;
        const attempt = (report as { attemptId?: unknown }).attemptId;
        request = typeof attempt === "string" && attempt ? attempt : id + ":" + round;
        const step = (report as { step?: unknown }).step;
        const at = request;
        update((m) => withBudget(m, report, at, model, typeof step === "number" ? step : round));
      },
      onUsage: (usage) => {
        reported = true;
        const at = request;
        update((m) => withUsage(m, usage, at, model));
      },
      onEffortRefused: () => {
        if (live()) this.onEffortRefused?.({ model, provider: inputs.turn.provider, level: inputs.turn.reasoningEffort });
      },
      onAssistantDelta: () => {
        if (live() && this.state.phase) this.setPhase(null);
      },
    };
  }

  /** The recall text for a question; a failing memory gives none. */
  private async recall(inputs: TurnInputs, question: string, signal: AbortSignal): Promise<string | null> {
    if (!inputs.recall) return null;
    try {
      const text = await inputs.recall(question, signal);
      return typeof text === "string" && text.trim() ? text : null;
    } catch {
      return null;
    }
  }

  /** The streaming Codex turn of this chat asks the user something; the next message answers it. */
  codexAsked(q: CodexQuestion) {
    const id = this.state.streamingId;
    const message = (this.pending ?? this.state.messages).find((m) => m.id === id);
    if (!id || !message?.codexRun) {
      void q.refuse(REFUSALS.otherQuestion).catch(() => undefined);
      return;
    }
    this.codexQuestion = q;
    this.updateMessage(id, (m) => ({ ...m, codexRun: askedCodexRun(m.codexRun, q) }), true);
    this.set({ codexQuestionId: codexQuestionId(q.requestId) });
  }
  private codexQuestion: CodexQuestion | null = null;

  /** The text goes to Codex as the answer to its waiting question; false, with the reason shown, when it could not. */
  private async answerCodex(text: string, opts: SendOptions): Promise<boolean> {
    const q = this.codexQuestion;
    const id = this.state.streamingId;
    const answer = text.trim();
    if (!answer || !id) return false;
    if (opts.attachments?.length) {
      this.set({ error: REFUSALS.attachments });
      return false;
    }
    const questionId = opts.answerQuestionId!;
    if (!q || !q.open) {
      // Codex took the question back: the turn goes on without an answer
      this.settleCodexQuestion(id, (run) => withdrawnCodexRun(run));
      this.set({ error: REFUSALS.otherQuestion });
      return false;
    }
    try {
      await q.respond(answer);
    } catch (e) {
      this.set({ error: e instanceof Error ? e.message : String(e) });
      return false;
    }
    this.settleCodexQuestion(id, (run) => answeredCodexRun(run, questionId, answer));
    this.set({ error: null });
    return true;
  }

  private settleCodexQuestion(id: string, next: (run: unknown) => ChatMessage["codexRun"]) {
    this.codexQuestion = null;
    this.set({ codexQuestionId: null });
    this.updateMessage(id, (m) => ({ ...m, codexRun: next(m.codexRun) }), true);
  }

  private endCodex(id: string, state: "completed" | "failed" | "cancelled") {
    liveCodexTurns.delete(this.chatKey, id);
    this.codexQuestion = null;
    this.set({ codexQuestionId: null });
    this.updateMessage(id, (m) => ({ ...m, codexRun: endedCodexRun(m.codexRun, state) }), true);
  }

  /**
   * Starts a send and settles as soon as it is known whether it happened: true once the records
   * are in the chat (the answer keeps streaming), false when it was refused. The composer keeps
   * its draft on false.
   */
  submit(text: string, inputs: TurnInputs | null, opts: SendOptions = {}): Promise<boolean> {
    return new Promise((resolve) => {
      const run = this.send(text, inputs, {
        ...opts,
        onAccepted: () => {
          opts.onAccepted?.();
          resolve(true);
        },
      });
      run.then(
        () => resolve(false),
        () => resolve(false),
      );
    });
  }

  /** Re-runs the answer of a user message: the user record and later turns stay, the answer is written again. */
  async retry(userMessageId: string, inputs: TurnInputs | null, assistantId?: string, controls: RunControlsPort | null = null): Promise<boolean> {
    if (this.state.isStreaming || this.state.compacting) return false;
    const list = this.pending ?? this.state.messages;
    const user = list.find((m) => m.id === userMessageId && m.role === "user");
    if (!user) return false;
    // a question of the agent would be left behind by a fresh answer
    const lastRun = lastRunMessage(list);
    if (waitsForAnswer(lastRun?.agentRun)) {
      this.set({ error: RETRY_WAITS });
      return false;
    }
    if (LIVE_RUN.has(String((lastRun?.agentRun as { state?: unknown } | undefined)?.state)) && !stoppedRun(lastRun?.agentRun)) return false;
    if (!inputs) {
      this.set({ error: "Модель не выбрана или не загружена" });
      return false;
    }
    // a blocked run may hold an action of unknown outcome, and a stopped one waits to be continued: asking
    // for a new answer ends them in the kernel before anything runs again
    const replaced = retryPlace(list, { userId: userMessageId, assistantId })?.answerId;
    const blocked = list.filter((m) => (m === lastRun || m.id === replaced) && (isBlockedRun(m.agentRun) || stoppedRun(m.agentRun)));
    for (const message of blocked) {
      const cancelled = await this.cancelBlocked(message, controls);
      if (!cancelled) return false;
    }
    if (this.state.isStreaming || this.state.compacting) return false;
    return this.send(user.userInput ?? user.content, inputs, {
      displayText: user.content,
      apiText: user.apiContent ?? user.content,
      attachments: Array.isArray(user.attachments) ? user.attachments : undefined,
      // the stored question is an older message now: its images go again only to the route that had them
      apiParts: inputs ? userRecordForModel(user, imageRoute(inputs), false) : undefined,
      autoCompact: false,
      retryOf: { userId: userMessageId, assistantId },
    });
  }

  /** Cancels a message's blocked kernel run; false, with the reason shown, when that did not happen. */
  private async cancelBlocked(message: ChatMessage, controls: RunControlsPort | null): Promise<boolean> {
    const runId = String((message.agentRun as { runId: string }).runId);
    const done = await this.resultAction(message.id, "Cancel", { runId }, controls);
    if (!done.ok) {
      this.set({ error: done.error });
      return false;
    }
    const p = cancelledProjection(done.value, runId, this.chatId, message.id);
    if (p) this.updateMessage(message.id, (m) => ({ ...m, ...p }), true);
    return true;
  }

  /**
   * Continues the run of an answer with new limits; true once the send is under way, false when it
   * was refused (the reason is in the error state).
   */
  resume(messageId: string, executionBudget: unknown, inputs: TurnInputs | null): Promise<boolean> {
    return this.submit(CONTINUE_WORD, inputs, { resumeMessageId: messageId, executionBudget });
  }

  /** The chat is gone (a closed side chat): its run stops and nothing is written for it any more. */
  close() {
    this.closed = true;
    this.detach();
    if (this.saveTimer) this.sched.clear(this.saveTimer);
    this.saveTimer = null;
    this.cancel();
  }
  private closed = false;

  /**
   * Aborts the answer being written. Given the kernel's controls, the chat's kernel runs are
   * cancelled too when its turns go to the kernel or a run of it is left unfinished.
   */
  async cancel(controls: RunControlsPort | null = null): Promise<void> {
    const list = this.pending ?? this.state.messages;
    const left = this.state.isStreaming ? null : lastRunMessage(list);
    const kernel = !!this.agent?.usesKernel?.() || list.some((m) => hasRunId(m.agentRun) && unfinishedRun(m.agentRun));
    this.abort?.abort();
    this.stopObserving?.();
    this.stopObserving = null;
    if (!kernel || !controls) return;
    let reply: unknown;
    try {
      reply = await controls.cancelChat();
    } catch (e) {
      this.set({ error: kernelErrorText(e) });
      return;
    }
    if (left && unfinishedRun(left.agentRun)) this.ended = left.id;
    this.showCancelled(reply as RunSnapshot | null);
  }

  // The run the kernel answered a cancel with replaces its message, unless that message is still
  // streaming: its own stream ends it.
  private showCancelled(run: RunSnapshot | null) {
    if (!run?.id) return;
    const message = (this.pending ?? this.state.messages).find((m) => (m.agentRun as { runId?: unknown } | undefined)?.runId === run.id);
    if (!message || message.id === this.state.streamingId) return;
    const p = cancelledProjection(run, run.id, this.chatId, message.id);
    if (p) this.updateMessage(message.id, (m) => ({ ...m, ...p }), true);
  }

  /** The run of the answer streaming here, or of the one followed while another page writes it. */
  private liveRun(): unknown {
    const id = this.state.streamingId ?? this.state.followingId;
    return (this.pending ?? this.state.messages).find((m) => m.id === id)?.agentRun;
  }

  /** Whether an answer of this chat is live here: streamed by this page, or followed while another writes it. */
  isLive(): boolean {
    return this.state.isStreaming || this.state.followingId !== null;
  }

  // the engine of the live answer: this page's turn, or the one that follows another page's run
  private liveAgent(): { agent: ChatTurn | null; elsewhere: boolean } {
    return this.state.isStreaming ? { agent: this.agent, elsewhere: false } : { agent: this.observer, elsewhere: this.state.followingId !== null };
  }

  /** Whether a message sent now goes to the live kernel run as steering. */
  steerable(): boolean {
    const { agent, elsewhere } = this.liveAgent();
    return !!agent?.canSteer?.(this.liveRun(), elsewhere);
  }

  /** Sends the text to the live run; false (the text stays in the composer) with the reason shown. */
  async steer(text: string): Promise<boolean> {
    const { agent, elsewhere } = this.liveAgent();
    if (!agent?.steer) return false;
    this.set({ steeringBusy: true });
    let result: Awaited<ReturnType<NonNullable<ChatTurn["steer"]>>>;
    try {
      result = await agent.steer(this.liveRun(), text, elsewhere);
    } catch (e) {
      result = { ok: false, message: (e instanceof Error && e.message) || STEER_TEXTS.failed };
    }
    this.set({ steeringBusy: false, error: result.ok ? null : result.message });
    return result.ok;
  }

  /**
   * Lays the chat's saved kernel runs over its messages once they are loaded; a foreground run that
   * is still live (the program was restarted mid-run) goes on streaming into its message.
   */
  async restoreRuns(inputs: TurnInputs | null, inputsFor?: (projectPath: string | null) => TurnInputs | null): Promise<void> {
    const agent = inputs?.agent;
    if (inputs) this.followInputs = inputs;
    if (agent && !this.state.agentRuntime) this.readRuntime(agent);
    if (this.state.loading) return;
    // the kernel's runs are laid over the chat once: a second look would take a run back again from
    // under the turn that drives it
    if (agent?.savedRuns) {
      if (this.restoreBegun) return;
      this.restoreBegun = true;
    }
    let settle = () => {};
    const takingOver = new Promise<void>((resolve) => (settle = resolve));
    const settled = () => {
      if (this.takingOver === takingOver) this.takingOver = null;
      settle();
    };
    this.takingOver = takingOver;
    try {
      await this.restore(inputs, inputsFor, settled);
    } finally {
      settled();
    }
  }

  // while the chat lays its saved runs over its messages: settles once a live run taken back streams
  // here again, or none will
  private takingOver: Promise<void> | null = null;
  private restoreBegun = false;

  /** Settles once a live run the chat takes back streams here again, or none will. */
  takenBack(): Promise<void> {
    return this.takingOver ?? Promise.resolve();
  }

  /** Whether the chat is still laying its saved runs over its messages, a live one not yet streaming here. */
  get takingBack(): boolean {
    return this.takingOver !== null;
  }

  private async restore(inputs: TurnInputs | null, inputsFor: ((projectPath: string | null) => TurnInputs | null) | undefined, streaming: () => void): Promise<void> {
    const agent = inputs?.agent;
    // without the kernel's word the stored answer is all there is, as it was saved
    const unknown = () => this.set({ resumingId: null });
    if (!agent?.savedRuns || this.state.isStreaming) return unknown();
    let saved: Awaited<ReturnType<NonNullable<ChatTurn["savedRuns"]>>>;
    try {
      saved = await agent.savedRuns();
    } catch (e) {
      this.set({ resumingId: null, error: "Не удалось прочитать состояние агента: " + (e instanceof Error ? e.message : String(e)) });
      return;
    }
    const before = this.pending ?? this.state.messages;
    saved = currentRuns(before, saved);
    if (!saved.length || this.state.isStreaming) return unknown();
    const merged = mergeSavedProjections(before, saved);
    // a live run this page took back (it was reloaded or reopened mid-answer) streams on here; where
    // its step must be asked again, the words the chat had shown stay until the new ones come
    const taken = saved.find((p) => merged.live.includes(p.assistantId) && p.takenOver);
    const savedAnswer = taken ? before.find((m) => m.id === taken.assistantId) : undefined;
    // the page before may have failed its turn as it went away (the browser cut its requests off
    // before it knew): the run goes on, so that failure is not the answer's
    const failure = savedAnswer?.isError && savedAnswer.errorMessage ? "Ошибка: " + savedAnswer.errorMessage : null;
    const savedText = savedAnswer?.content ?? "";
    const shown = failure && savedText.endsWith(failure) ? savedText.slice(0, -failure.length).trimEnd() : savedText;
    // the words the chat showed of the step that was cut, as the core kept them or the chat saved them
    const kept = taken?.keptWords ? taken.content + taken.keptWords : "";
    const chatSaved = taken && readLength(shown) > readLength(taken.content) ? shown : "";
    const placeholder = kept || chatSaved ? (readLength(kept) >= readLength(chatSaved) ? kept : chatSaved) : null;
    const unfailed = (m: ChatMessage): ChatMessage => (failure ? { ...m, isError: false, errorMessage: undefined } : m);
    this.change(() => merged.messages.map((m) => (m.id !== taken?.assistantId ? m : unfailed(placeholder === null ? m : { ...m, content: placeholder }))), true);
    // the kernel's runs now stand in the messages: a live one goes on below, streamed or followed
    this.set({ resumingId: null });
    if (taken) return this.attach(taken, inputs, streaming, placeholder === null ? undefined : { base: taken.content, shown: placeholder });
    const background = saved.find((p) => merged.live.includes(p.assistantId) && p.agentRun.executor === "background-v1");
    if (background) {
      const path = typeof background.agentRun.projectPath === "string" ? background.agentRun.projectPath : null;
      this.observe(background.assistantId, (inputsFor?.(path) ?? inputs)?.agent, inputs);
    }
    // a live run another page carries out is followed here; it is taken over once that page is gone
    const live = saved.find((p) => merged.live.includes(p.assistantId) && (p.agentRun.executor as string | undefined) !== "background-v1");
    if (live) this.observe(live.assistantId, agent, inputs);
  }

  /**
   * Drives a live run of this chat on in its own message. A run that cannot go on here (its model or
   * folder is not the chat's any more) is ended, so the chat takes new messages; its message keeps
   * what the run had written.
   */
  private async attach(p: { assistantId: string; agentRun: Record<string, unknown> }, inputs: TurnInputs | null, streaming = () => {}, shown?: { base: string; shown: string }): Promise<void> {
    const runId = String(p.agentRun.runId);
    // this page drives the run from here: following it is over
    this.stopObserving?.();
    const driven = await this.send("", inputs, { attach: { messageId: p.assistantId, runId, ...shown }, onRunLive: streaming });
    if (driven || this.state.isStreaming || !inputs?.agent?.cancelRun) return;
    const why = this.state.error;
    try {
      const projection = await inputs.agent.cancelRun(runId);
      if (projection) this.updateMessage(p.assistantId, (m) => ({ ...m, content: projection.content, agentRun: projection.agentRun, isCancelled: true }), true);
      this.set({ error: why ? why + " " + ATTACH_ENDED : ATTACH_ENDED });
    } catch {
      // the run stays as the kernel has it; the chat shows why it could not go on
    }
  }

  private stopObserving: (() => void) | null = null;
  // the engine that follows a run this page does not drive, and the inputs a followed run is taken over with
  private observer: ChatTurn | null = null;
  private followInputs: TurnInputs | null = null;

  // A run this page does not drive goes on without it: a background run, or one another page carries
  // out. While the chat is open its messages follow the run, shown live with its Stop; `pending`: an
  // answer another page has just begun, whose run is not on record yet, is shown live meanwhile.
  private observe(messageId: string, agent: ChatTurn | undefined, inputs: TurnInputs | null = null, pending = false) {
    this.stopObserving?.();
    this.stopObserving = null;
    if (!agent?.observeBackground) return;
    this.observer = agent;
    const unfollow = () => {
      if (this.state.followingId === messageId) this.set({ followingId: null });
    };
    // an answer begun elsewhere is watched until its run is on record, or it ends without one
    const waiting = () => {
      const m = (this.pending ?? this.state.messages).find((x) => x.id === messageId);
      return pending && !!m && !hasRunId(m.agentRun) && m.content === "" && !m.isError;
    };
    const stop = agent.observeBackground({
      pending: waiting,
      onProjection: (p) => {
        if (this.state.error === CORE_LOST) this.set({ error: null });
        if (p.assistantId === this.state.followingId && !goesOn(p.agentRun)) this.set({ followingId: null });
        const shown = (this.pending ?? this.state.messages).find((m) => m.id === p.assistantId)?.agentRun as { revision?: unknown; state?: unknown } | undefined;
        if (shown && shown.revision === p.agentRun.revision && shown.state === p.agentRun.state) return;
        this.change((list) => mergeSavedProjections(list, currentRuns(list, [p])).messages, true);
      },
      onError: (e) => this.set({ error: isCutOff(e) ? CORE_LOST : "Связь с фоновым исполнителем недоступна: " + (e instanceof Error ? e.message : String(e)) }),
      // the page that drove the run is gone: this one carries it on
      onTakenOver: (p) => {
        this.stopObserving = null;
        this.set({ followingId: null });
        if (!this.state.isStreaming) void this.attach(p, inputs);
      },
      // no run of the chat is live any more
      onEnd: () => {
        if (this.stopObserving === stopping) this.stopObserving = null;
        unfollow();
      },
    });
    const stopping = () => {
      stop();
      unfollow();
    };
    this.stopObserving = stopping;
    const shown = (this.pending ?? this.state.messages).find((m) => m.id === messageId);
    if (goesOn(shown?.agentRun) || pending) this.set({ followingId: messageId });
  }

  /** Restores the files a finished run of this chat changed; its message shows the run afterwards. */
  async undoFiles(messageId: string, inputs: TurnInputs | null): Promise<boolean> {
    const message = (this.pending ?? this.state.messages).find((m) => m.id === messageId);
    if (!message || this.state.isStreaming) return false;
    if (!inputs?.agent?.undoFiles) {
      this.set({ error: undoErrorText({ code: "snapshot_not_found" }) });
      return false;
    }
    try {
      const p = await inputs.agent.undoFiles(message);
      if (p) this.updateMessage(messageId, (m) => ({ ...m, content: p.content, agentRun: p.agentRun, ...(p.duration != null ? { duration: p.duration } : {}) }), true);
      this.set({ error: null });
      return true;
    } catch (e) {
      this.set({ error: undoErrorText(e) });
      return false;
    }
  }

  /** A kernel command about a message's results; the message shows the run the reply carries. */
  async resultAction(messageId: string, command: string, fields: Record<string, unknown>, port: RunControlsPort | null): Promise<ControlResult<unknown>> {
    const message = (this.pending ?? this.state.messages).find((m) => m.id === messageId);
    if (!message) return { ok: false, error: kernelErrorText({ code: "not_found" }) };
    try {
      if (!port) throw Object.assign(new Error("Агентное ядро недоступно для этого ответа."), { code: "runtime_unavailable" });
      const { reply, projection: p } = await port.resultAction(message, command, fields);
      if (p) this.updateMessage(messageId, (m) => ({ ...m, content: p.content, agentRun: p.agentRun, ...(p.duration != null ? { duration: p.duration } : {}) }), true);
      return { ok: true, value: reply };
    } catch (e) {
      return { ok: false, error: kernelErrorText(e) };
    }
  }

  /** Exports a finished research run of a message as a checked package, or checks one by its id. */
  async researchPackage(messageId: string, packageId: string | undefined, port: RunControlsPort | null): Promise<ControlResult<ResearchPackage>> {
    const message = (this.pending ?? this.state.messages).find((m) => m.id === messageId);
    try {
      if (!message || !port) throw Object.assign(new Error("Пакет доступен только для завершённого исследования."), { code: "research_unavailable" });
      return { ok: true, value: await port.researchPackage(message, packageId) };
    } catch (e) {
      return { ok: false, error: kernelErrorText(e) };
    }
  }

  /** A streaming kernel run of this chat is paused (it can be continued); anything else is cancelled. */
  async stop(controls: RunControlsPort | null = null) {
    // a run the chat is taking back is paused once it streams here, as any run it streams
    if (this.takingOver) await this.takingOver;
    // a run another page carries out is paused as the page that drives it would pause it
    const { agent, elsewhere } = this.liveAgent();
    if (agent) {
      try {
        if (await agent.pause(elsewhere)) return;
      } catch (e) {
        this.set({ error: kernelErrorText(e) });
      }
    }
    await this.cancel(controls);
  }

  /**
   * Ends an answer's kernel run in the kernel; the answer shows the cancelled run and the next
   * message starts a new task. False, with the reason shown, when the kernel did not end it.
   */
  async endRun(messageId: string, controls: RunControlsPort | null): Promise<boolean> {
    const message = (this.pending ?? this.state.messages).find((m) => m.id === messageId);
    if (!message || this.state.isStreaming || typeof (message.agentRun as { runId?: unknown } | undefined)?.runId !== "string") return false;
    if (!(await this.cancelBlocked(message, controls))) return false;
    this.ended = messageId;
    return true;
  }
  /**
   * A text that starts a new task first ends the chat's interrupted run, or its run of unknown
   * outcome, in the kernel: the id of the answer whose run was ended, null when none had to be
   * (or there is no kernel to end it in), false with the reason shown when it could not be ended.
   */
  async endBeforeSend(text: string, controls: RunControlsPort | null): Promise<string | null | false> {
    const prior = this.state.isStreaming || !controls ? null : lastRunMessage(this.pending ?? this.state.messages, this.ended);
    if (!prior || !endsRunFirst(runOfSummary(prior.agentRun as Record<string, unknown>), text)) return null;
    if (await this.endRun(prior.id, controls)) return prior.id;
    this.set({ error: END_FAILED });
    return false;
  }

  // the answer whose run the user ended: it no longer decides how the next message goes
  private ended: string | null = null;
  private agent: ChatTurn | null = null;

  clear() {
    this.cancel();
    this.set({ runError: null });
    this.change(() => [], true);
  }

  /** A question and its answer made without a model; false while this chat streams. */
  addLocalExchange(userText: string, assistantText: string, opts: { attachments?: unknown[]; isError?: boolean } = {}): boolean {
    if (this.state.isStreaming) return false;
    const now = this.sched.now();
    const user: ChatMessage = { id: this.newId("user", now), role: "user", content: userText, timestamp: now };
    if (opts.attachments?.length) user.attachments = opts.attachments;
    // a failed one reads like a turn that failed before its first word
    const assistant: ChatMessage = opts.isError
      ? { id: this.newId("asst", now + 1), role: "assistant", content: "Ошибка: " + assistantText, timestamp: now + 1, isError: true, errorMessage: assistantText }
      : { id: this.newId("asst", now + 1), role: "assistant", content: assistantText, timestamp: now + 1 };
    this.change((list) => [...list, user, assistant], true);
    return true;
  }

  /** Marks an answer good or bad; the same mark again takes it off. */
  setFeedback(id: string, value: "up" | "down") {
    this.change(
      (list) =>
        list.map((m) => {
          if (m.id !== id || m.role !== "assistant") return m;
          const { feedback, ...rest } = m;
          return feedback === value ? rest : { ...rest, feedback: value };
        }),
      true,
    );
  }

  removeMessage(id: string) {
    this.change((list) => list.filter((m) => m.id !== id), true);
  }

  /**
   * Summarises the older part of the chat into one compaction entry; the messages stay on screen,
   * the model reads the summary from then on. The entry's id, or null when nothing was compacted.
   */
  async compact(focus: string | null, inputs: TurnInputs | null): Promise<string | null> {
    if (!inputs || this.state.isStreaming || this.state.compacting) return null;
    const plan = planCompaction(this.pending ?? this.state.messages, inputs.historyCharBudget);
    if (!plan) throw new Error(NOTHING_TO_COMPACT);
    const abort = new AbortController();
    this.abort = abort;
    let entry: ChatMessage | null;
    try {
      entry = await this.summarise(plan, focus, inputs, abort.signal);
    } finally {
      if (this.abort === abort) this.abort = null;
    }
    return entry && this.place(plan, entry) ? entry.id : null;
  }

  /**
   * The history a send goes on with: summarised when that worked, else as it was (the model
   * history is then only cut from its oldest end). An abort is passed on: it cancels the send.
   */
  private async compactBeforeSend(plan: CompactionPlan, inputs: TurnInputs, signal: AbortSignal, history: ChatMessage[]): Promise<ChatMessage[]> {
    try {
      const entry = await this.summarise(plan, null, inputs, signal);
      if (!entry || !this.place(plan, entry)) return history;
      return insertCompaction(history, plan, entry);
    } catch (e) {
      if (isAbort(e) || signal.aborted) throw e;
      this.set({ error: AUTO_COMPACTION_FAILED + (e instanceof Error ? e.message : String(e)) });
      return history;
    }
  }

  /** Asks the model for the summary, one request per part; null when the answer was empty. */
  private async summarise(plan: CompactionPlan, focus: string | null, inputs: TurnInputs, signal: AbortSignal): Promise<ChatMessage | null> {
    const parts = packParts(exchanges(plan.source), focus, inputs.turn.contextSize);
    const summaries: string[] = [];
    this.set({ compacting: true, compactionProgress: null });
    try {
      for (let i = 0; i < parts.length; i++) {
        if (parts.length > 1) this.set({ compactionProgress: { part: i + 1, total: parts.length } });
        let text = "";
        const turn = {
          ...inputs.turn,
          messages: [{ role: "user" as const, content: parts[i] }],
          temperature: 0.2,
          max_tokens: partOutputCap(inputs.turn.contextSize),
          tools: [],
          supportsTools: false,
        };
        for await (const piece of inputs.client.chatStream(turn, signal)) text += piece;
        // a summary that arrives after a stop is not used
        if (signal.aborted) throw abortError(signal);
        summaries.push(plainAnswer(text));
      }
    } finally {
      this.set({ compacting: false, compactionProgress: null });
    }
    const content = joinSummaries(summaries);
    if (!content) return null;
    const now = this.sched.now();
    return { id: this.newId("compact", now), role: "compaction", content, timestamp: now, replacedCount: plan.replacedCount, focus: focus?.trim() || null };
  }

  /** Puts the entry in; false when the chat changed at its place meanwhile. */
  private place(plan: CompactionPlan, entry: ChatMessage): boolean {
    let placed = false;
    this.change((list) => {
      const next = insertCompaction(list, plan, entry);
      placed = next !== list;
      return next;
    }, true);
    return placed;
  }
}

/** Controllers outlive the view that opened them, so a run keeps its chat when the user leaves it. */
export class ControllerRegistry {
  private map = new Map<string, ChatSessionController>();
  get(key: string | null, chatId: string, make: () => ChatSessionController): ChatSessionController {
    const id = `${key ?? ""}|${chatId}`;
    let c = this.map.get(id);
    if (!c) {
      c = make();
      this.map.set(id, c);
      // idle controllers beyond a handful are dropped; the store keeps their messages
      if (this.map.size > 24)
        for (const [k, v] of this.map) {
          if (this.map.size <= 24) break;
          if (!v.getState().isStreaming && v !== c) {
            v.detach();
            this.map.delete(k);
          }
        }
    }
    return c;
  }
  /** A Codex turn's question goes to its chat; with the chat gone, Codex hears it will get no answer. */
  codexAsked(key: string | null, chatId: string, q: CodexQuestion) {
    const c = this.map.get(`${key ?? ""}|${chatId}`);
    if (c) c.codexAsked(q);
    else void q.refuse(REFUSALS.otherQuestion).catch(() => undefined);
  }
  all() {
    return [...this.map.values()];
  }
  cancelAll() {
    for (const c of this.map.values()) c.cancel();
  }
  /** Closes and drops every controller of a chat that no longer exists. */
  forgetChat(chatId: string) {
    for (const [k, c] of this.map)
      if (c.chatId === chatId) {
        c.close();
        this.map.delete(k);
      }
  }
}

export const controllers = new ControllerRegistry();

