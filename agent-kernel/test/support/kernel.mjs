import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const SERVICE = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'service.mjs');
export const SCOPE = { accountId: 'acc-1', workspaceId: 'desktop' };

const folders = [];
process.on('exit', () => {
  for (const folder of folders) fs.rmSync(folder, { recursive: true, force: true });
});

export function tempFolder() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vq-kernel-'));
  folders.push(folder);
  return folder;
}

export function writeLease(folder, nonce, pid = process.pid) {
  fs.writeFileSync(path.join(folder, 'service.native-lease'), JSON.stringify({ nonce, pid }));
}

// How long a command's reply may take, and a new service's first one, which also waits for the
// service to start: on a busy 2-core machine that took longer than 10 s.
const REPLY_MS = 10_000;
const START_MS = 60_000;

// How long a run's holder may be quiet in the tests of its silence: long enough that a starved
// machine still carries another page's commands out within it while the holder speaks.
export const HOLDER_SILENCE_MS = 3000;

// A running service on pipes, as the core starts it.
export class Kernel {
  constructor(folder, { env = {}, nonce = crypto.randomUUID(), lease = true, fdLimit } = {}) {
    this.folder = folder;
    this.nonce = nonce;
    if (lease) writeLease(folder, nonce);
    const args = [SERVICE, '--directory', folder, '--native-lease', nonce];
    // exec keeps the test process as the service's parent, as the lease check wants.
    const [program, argv] = fdLimit
      ? ['/bin/sh', ['-c', `ulimit -n ${fdLimit} && exec "$0" "$@"`, process.execPath, ...args]]
      : [process.execPath, args];
    this.child = spawn(program, argv, {
      stdio: ['pipe', 'pipe', 'pipe'],
      // Executors of the tests come and go between two commands; a test of their silence sets its own.
      env: { TMPDIR: os.tmpdir(), VELQUIN_KERNEL_EXECUTOR_SILENCE_MS: '0', ...env },
    });
    this.lines = [];
    this.waiters = new Map();
    this.nativeHandler = null;
    this.nativeWatchers = [];
    this.buffer = '';
    // nothing came from the service yet: its first reply also waits for it to start
    this.answered = false;
    // the end of the service's own output, so that a service that died unasked says why
    this.stderr = '';
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (text) => { this.stderr = (this.stderr + text).slice(-4000); });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => {
      this.exit = { code, signal };
      for (const waiter of this.waiters.values()) waiter(null);
      this.waiters.clear();
      for (const watcher of this.nativeWatchers) watcher.done(null);
      this.nativeWatchers = [];
      resolve({ code, signal });
    }));
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (text) => this.onData(text));
    this.child.stdin.on('error', () => {});
  }

  onData(text) {
    this.buffer += text;
    let lf;
    while ((lf = this.buffer.indexOf('\n')) !== -1) {
      const line = this.buffer.slice(0, lf);
      this.buffer = this.buffer.slice(lf + 1);
      this.lines.push(line);
      const frame = JSON.parse(line);
      // a service that wrote anything has started
      this.answered = true;
      if (Object.hasOwn(frame, 'nativeId')) {
        for (const watcher of this.nativeWatchers.filter((w) => w.method === frame.method)) watcher.done(frame);
        this.nativeWatchers = this.nativeWatchers.filter((w) => w.method !== frame.method);
        const reply = this.nativeHandler ? this.nativeHandler(frame) : { error: { code: 'native_tool_unavailable', noEffect: true }, ok: false };
        // A handler may answer later (a promise) or never (nothing).
        Promise.resolve(reply).then((r) => {
          if (r && this.child.exitCode === null) this.writeRaw(`${JSON.stringify({ nativeReply: frame.nativeId, ...r })}\n`);
        });
        continue;
      }
      const waiter = this.waiters.get(frame.id);
      if (waiter) {
        this.waiters.delete(frame.id);
        waiter(frame);
      }
    }
  }

  exitText() {
    const { code, signal } = this.exit ?? {};
    const why = signal ? `signal ${signal}` : `exit code ${code}`;
    return this.stderr.trim() ? `${why}; stderr: ${this.stderr.trim()}` : why;
  }

  writeRaw(text) {
    this.child.stdin.write(text);
  }

  // Sends one command frame and resolves with its reply frame, or fails once `ms` have gone by.
  send(payload, id = crypto.randomBytes(16).toString('hex'), ms = this.answered ? REPLY_MS : START_MS) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no reply to ${payload.command} in ${ms} ms`)), ms);
      this.waiters.set(id, (frame) => {
        clearTimeout(timer);
        if (frame) resolve(frame);
        else reject(Object.assign(new Error(`kernel disconnected (${this.exitText()})`), { disconnected: true }));
      });
      this.writeRaw(`${JSON.stringify({ id, payload })}\n`);
    });
  }

  // Resolves with the next native request of `method` the service sends.
  nativeRequest(method) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no native request ${method}`)), REPLY_MS);
      this.nativeWatchers.push({
        method,
        done: (frame) => {
          clearTimeout(timer);
          if (frame) resolve(frame);
          else reject(new Error(`kernel ended before a native request ${method} (${this.exitText()})`));
        },
      });
    });
  }

  async attach() {
    const reply = await this.send({ command: 'Attach', version: 4 });
    if (!reply.ok) throw new Error(`attach failed: ${JSON.stringify(reply)}`);
    return reply;
  }

  // The result of a scoped command, or an Error carrying the kernel's code.
  async call(command, fields = {}, scope = SCOPE) {
    const reply = await this.send({ command, scope, ...fields });
    if (reply.ok) return reply.result;
    const error = new Error(`${command}: ${reply.error.code}`);
    error.code = reply.error.code;
    throw error;
  }

  async code(command, fields = {}, scope = SCOPE) {
    try {
      await this.call(command, fields, scope);
      return 'ok';
    } catch (error) {
      if (!error.code) throw error;
      return error.code;
    }
  }

  shutdown() {
    this.writeRaw('{"id":"shutdown","payload":{"command":"Shutdown"}}\n');
    return this.exited;
  }

  kill() {
    this.child.kill('SIGKILL');
    return this.exited;
  }
}

// A service that never attaches is killed: left running, it would keep the test's process alive.
export async function startKernel(folder, options) {
  const kernel = new Kernel(folder, options);
  try {
    await kernel.attach();
  } catch (error) {
    await kernel.kill();
    throw error;
  }
  return kernel;
}

export function startCommand(overrides = {}) {
  return {
    commandId: crypto.randomUUID(),
    chatId: 'chat-1',
    request: {
      text: 'Сделай отчёт',
      messages: [],
      tools: [{ id: 'read', name: 'project_read_file', description: '', parameters: {} },
        { id: 'ask', name: 'velquin_question', description: '', parameters: {} }],
      binding: { model: 'm1', provider: 'quorvanta' },
      assistantId: 'assistant-1',
      storageKey: 'store-1',
      ...overrides.request,
    },
    config: { modelId: 'm1', profile: { id: 'general' }, allowedTools: ['read', 'ask'], maxSteps: 20, ...overrides.config },
    ...overrides.top,
  };
}

export const answerOutcome = (text) => ({ kind: 'turn', disposition: 'answer', parts: [{ type: 'text', text }] });
export const actionsOutcome = (calls) => ({
  kind: 'turn',
  disposition: 'actions',
  parts: calls.map((call, i) => ({ type: 'toolCall', call: { id: `call_${i}`, arguments: {}, ...call } })),
});
