import crypto from 'node:crypto';
import { LineSplitter, parseFrame, replyOk, replyError, FRAME_LIMIT, isErrorCode } from './frames.mjs';
import { NativeClient } from './native_client.mjs';
import { COMMANDS } from './commands/table.mjs';
import { liveWorkOf, deferredReplyDue } from './run_state.mjs';
import { HelperRuns } from './helper_runs.mjs';
import { ExecutorTimes } from './executor_times.mjs';
import { settleLostHelpers } from './commands/helper_commands.mjs';
import { fenced } from './run_holder.mjs';

export const ENGINE = 'velquin-kernel-v1';
export const PROTOCOL_VERSION = 4;

// Reads frames from the core, answers each command frame once, and serves native replies.
export class ServiceLoop {
  constructor({ input, output, store, results, research, checkpoints, settings, ownerCheck, startError, onExit }) {
    this.input = input;
    this.output = output;
    this.store = store;
    this.settings = settings;
    this.ownerCheck = ownerCheck;
    this.startError = startError;
    this.onExit = onExit;
    this.attached = false;
    this.inFlight = new Set();
    this.stopping = false;
    this.native = new NativeClient((line) => this.writeLine(line), settings.nativeTimeoutMs);
    this.ctx = { store, results, research, checkpoints, auxiliary: new Map(), settings, native: this.native, helpers: new HelperRuns(), executors: new ExecutorTimes(), stopping: false, owned: () => !this.ownerCheck().error, now: () => Date.now(), uuid: () => crypto.randomUUID() };
  }

  run() {
    this.timer = setInterval(() => this.deliverDue(), 250);
    this.timer.unref();
    const splitter = new LineSplitter((line) => this.onLine(line), () => {});
    this.input.on('data', (chunk) => { if (!this.stopping) splitter.push(chunk); });
    this.input.on('end', () => this.stop());
    this.input.on('error', () => this.stop());
    this.output.on('error', () => this.stop());
  }

  writeLine(text) {
    this.output.write(`${text}\n`);
  }

  onLine(line) {
    const parsed = parseFrame(line);
    if (parsed.error) return;
    const frame = parsed.value;
    if (Object.hasOwn(frame, 'nativeReply')) {
      this.native.deliver(frame);
      return;
    }
    if (typeof frame.id !== 'string') return;
    const payload = frame.payload;
    if (!payload || typeof payload !== 'object' || Array.isArray(payload) || typeof payload.command !== 'string') {
      this.writeLine(replyError(frame.id, 'invalid_command'));
      return;
    }
    if (frame.id === 'shutdown' && payload.command === 'Shutdown') {
      this.stop();
      return;
    }
    // The core's liveness probe: answered from the loop itself, so that an answer shows the loop
    // reads its input.
    if (payload.command === 'Alive') {
      this.writeLine(replyOk(frame.id, { alive: true }));
      return;
    }
    const pending = Promise.resolve()
      .then(() => this.dispatch(payload))
      .catch(() => ({ error: 'internal_error' }))
      .then((outcome) => this.answer(frame.id, outcome));
    this.inFlight.add(pending);
    pending.finally(() => this.inFlight.delete(pending));
  }

  answer(id, outcome) {
    if (outcome.error !== undefined) {
      this.writeLine(replyError(id, isErrorCode(outcome.error) ? outcome.error : 'internal_error'));
      return;
    }
    const text = replyOk(id, outcome.value);
    this.writeLine(Buffer.byteLength(text) > FRAME_LIMIT ? replyError(id, 'reply_too_large') : text);
  }

  dispatch(payload) {
    if (this.startError) return { error: this.startError };
    if (payload.command === 'Attach') {
      if (payload.version !== PROTOCOL_VERSION) return { error: 'protocol_upgrade_required' };
      const owner = this.ownerCheck();
      if (owner.error) return owner;
      if (!this.attached) settleLostHelpers(this.ctx);
      this.attached = true;
      return { value: { engine: ENGINE, protocolVersion: PROTOCOL_VERSION, recovery: this.store.recovery } };
    }
    if (!this.attached) return { error: 'not_attached' };
    const owner = this.ownerCheck();
    if (owner.error) return owner;
    if (payload.command === 'OwnerWake') return this.wake();
    const handler = Object.hasOwn(COMMANDS, payload.command) ? COMMANDS[payload.command] : null;
    if (!handler) return { error: 'unknown_command' };
    const scope = payload.scope;
    const scoped = scope && typeof scope === 'object' && typeof scope.accountId === 'string' && typeof scope.workspaceId === 'string';
    if (!scoped) return { error: 'invalid_command' };
    if (typeof payload.executorId === 'string') this.ctx.executors.seen(payload.executorId, this.ctx.now());
    return fenced(this.ctx, payload) ?? handler(this.ctx, payload);
  }

  // After a sleep the executors slept too: their claims get a fresh lease instead of lapsing.
  wake() {
    const until = this.ctx.now() + this.settings.claimLeaseMs;
    this.ctx.executors.wake(this.ctx.now());
    let renewed = 0;
    for (const run of this.store.all()) {
      for (const w of liveWorkOf(run)) {
        if (w.state === 'claimed' && w.leaseUntil < until) {
          w.leaseUntil = until;
          renewed += 1;
        }
      }
    }
    return { value: { version: 1, renewedClaims: renewed } };
  }

  // Deferred replies of task runs, due also after a restart that passed their time.
  deliverDue() {
    if (this.stopping || this.startError) return;
    const now = this.ctx.now();
    for (const run of this.store.all()) {
      if (deferredReplyDue(run, now)) this.store.commit(run, { t: 'deferred_reply', at: now });
    }
  }

  stop() {
    if (this.stopping) return;
    this.stopping = true;
    this.ctx.stopping = true;
    clearInterval(this.timer);
    this.input.pause();
    this.native.failAll();
    const grace = setTimeout(() => this.finish(), this.settings.exitGraceMs);
    grace.unref();
    Promise.allSettled([...this.inFlight]).then(() => this.finish());
  }

  finish() {
    if (this.finished) return;
    this.finished = true;
    this.native.failAll();
    this.store.close();
    // A closed output may never call back; the exit must not depend on it.
    setTimeout(() => this.onExit(0), 500);
    this.output.write('', () => this.onExit(0));
  }
}
