#!/usr/bin/env node
// A stand-in for the Codex command-line agent, keeping the contract the bridge relies on:
//   codex app-server [-c key=value]...   JSON-RPC 2.0, one message per line on stdin/stdout
//   codex mcp list --json                one JSON array of {name, transport: {type}}
//   codex login status                   exit 0 and "Logged in ..." when signed in
// What it does is read from the scenario file named by FAKE_CODEX_SCENARIO (JSON):
//   login, mcpList: {stdout, stderr, code, hang}
//   appServer: {
//     onStart: [action],                 run once the process starts
//     replies: {method: step | [step, step, ...]}   a list is taken one step per call
//     onReply: {"<id as JSON>": [action]}  run when the bridge answers our request of that id
//   }
// A step: {result} | {error} | {none: true} (no reply) | {exit: code}, with optional delayMs
// (the reply comes later, so others may overtake it) and then: [action] run after it.
// An action: {send: message} | {raw: text} | {stderr: text} | {sleepMs} | {exit: code} |
//   {sendEach: {count, message}}: sends message count times, "${i}" in it the count from 1 |
//   {sized: bytes}: a notification {"method":"sized","params":{"pad":"xx…"}} of exactly that many
//   bytes before its newline | {endless: true}: one line that never ends, written for as long as
//   the output stays open (a hostile app-server) |
//   {mcp: {method, params, id, token, path, then: [action]}}: calls the application's MCP
//   endpoint named in the "-c mcp_servers.velquin=..." argument with VELQUIN_MCP_TOKEN (or the
//   given token) and logs the answer; "${mcp.body...}" in the then-actions is that answer.
// Strings "${params.x.y}" and "${id}" in a step or its actions are taken from the request.
// Every line received and every MCP answer is appended to FAKE_CODEX_LOG as a JSON line.
import fs from 'node:fs';
import readline from 'node:readline';
import { once } from 'node:events';

const scenario = process.env.FAKE_CODEX_SCENARIO ? JSON.parse(fs.readFileSync(process.env.FAKE_CODEX_SCENARIO, 'utf8')) : {};
const logFile = process.env.FAKE_CODEX_LOG;
const record = (entry) => logFile && fs.appendFileSync(logFile, JSON.stringify(entry) + '\n');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const args = process.argv.slice(2);

function at(context, path) {
  return path.split('.').reduce((v, k) => (v == null ? undefined : v[k]), context);
}

// Replaces "${path}" strings (whole) by the value at that path, and inside longer strings by its text.
function fill(value, context) {
  if (typeof value === 'string') {
    const whole = /^\$\{([^}]+)\}$/.exec(value);
    if (whole) return at(context, whole[1]);
    return value.replace(/\$\{([^}]+)\}/g, (_, p) => {
      const v = at(context, p);
      return typeof v === 'string' ? v : JSON.stringify(v);
    });
  }
  if (Array.isArray(value)) return value.map((v) => fill(v, context));
  if (value && typeof value === 'object') return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, fill(v, context)]));
  return value;
}

// The same, leaving the `then` actions for when they run (their context is known only then).
function fillHead(value, context) {
  const { then, ...head } = value;
  return { ...fill(head, context), ...(then ? { then } : {}) };
}

async function oneShot(spec = {}) {
  if (spec.hang) {
    setInterval(() => {}, 1 << 30);
    await new Promise(() => {});
  }
  if (spec.stdout) process.stdout.write(spec.stdout);
  if (spec.stderr) process.stderr.write(spec.stderr);
  process.exitCode = spec.code ?? 0;
}

if (args[0] === 'login' && args[1] === 'status') {
  await oneShot(scenario.login ?? { stderr: 'Not logged in\n', code: 1 });
} else if (args[0] === 'mcp' && args[1] === 'list') {
  await oneShot(scenario.mcpList ?? { stdout: '[]\n' });
} else if (args[0] === 'app-server') {
  appServer(scenario.appServer ?? {});
} else {
  process.stderr.write(`fake codex: unknown command ${args.join(' ')}\n`);
  process.exitCode = 2;
}

function endpointUrl() {
  for (let i = 0; i + 1 < args.length; i++) {
    if (args[i] !== '-c') continue;
    const m = /^mcp_servers\.velquin=\{url="([^"]+)"/.exec(args[i + 1]);
    if (m) return m[1];
  }
  return null;
}

async function endless() {
  const chunk = 'x'.repeat(1 << 20);
  process.stdout.on('error', () => process.exit(0));
  for (;;) if (!process.stdout.write(chunk)) await once(process.stdout, 'drain');
}

function appServer(plan) {
  record({ start: { argv: args, hasToken: Boolean(process.env.VELQUIN_MCP_TOKEN), pid: process.pid } });
  const out = (line) => process.stdout.write(line + '\n');
  const calls = new Map();
  const counters = { thread: 0, turn: 0 };

  const defaults = {
    initialize: () => ({ result: { userAgent: 'fake-codex/0.0.0' } }),
    'thread/start': () => ({ result: { thread: { id: `thread-${++counters.thread}` } } }),
    'turn/start': () => ({ result: { turn: { id: `turn-${++counters.turn}`, status: 'inProgress' } } }),
    'turn/interrupt': () => ({ result: {} }),
    'model/list': () => ({ result: { data: [] } }),
  };

  async function mcpCall(spec, context) {
    const url = new URL(spec.path ?? '/mcp', endpointUrl() ?? 'http://127.0.0.1:9');
    const token = spec.token ?? process.env.VELQUIN_MCP_TOKEN ?? '';
    const body = { jsonrpc: '2.0', id: spec.id ?? 1, method: spec.method, ...(spec.params !== undefined ? { params: spec.params } : {}) };
    let answer;
    try {
      const res = await fetch(url, { method: 'POST', headers: { 'content-type': 'application/json', authorization: `Bearer ${token}` }, body: JSON.stringify(body) });
      const text = await res.text();
      answer = { status: res.status, body: text ? JSON.parse(text) : null };
    } catch (e) {
      answer = { status: 0, error: String(e) };
    }
    record({ mcp: answer });
    await run(spec.then ?? [], { ...context, mcp: answer });
  }

  async function run(actions, context) {
    for (const raw of actions) {
      const a = fillHead(raw, context);
      if (a.send !== undefined) out(JSON.stringify(a.send));
      if (a.raw !== undefined) out(a.raw);
      if (raw.sendEach) {
        for (let i = 1; i <= raw.sendEach.count; i++) out(JSON.stringify(fill(raw.sendEach.message, { ...context, i })));
      }
      if (a.sized !== undefined) {
        const head = '{"method":"sized","params":{"pad":"';
        out(head + 'x'.repeat(a.sized - head.length - 3) + '"}}');
      }
      if (a.endless) await endless();
      if (a.stderr !== undefined) process.stderr.write(a.stderr + '\n');
      if (a.sleepMs) await sleep(a.sleepMs);
      if (a.mcp) await mcpCall(fillHead(raw.mcp, context), context);
      if (a.exit !== undefined) process.exit(a.exit);
    }
  }

  function stepFor(method) {
    const planned = plan.replies?.[method];
    const n = calls.get(method) ?? 0;
    calls.set(method, n + 1);
    if (Array.isArray(planned)) return planned[Math.min(n, planned.length - 1)];
    if (planned) return planned;
    return defaults[method]?.() ?? { error: { code: -32601, message: `unknown method ${method}` } };
  }

  async function answer(message) {
    const context = { id: message.id, params: message.params ?? {} };
    const step = fillHead(stepFor(message.method), context);
    if (step.delayMs) await sleep(step.delayMs);
    if (step.exit !== undefined) process.exit(step.exit);
    if (step.error !== undefined) out(JSON.stringify({ id: message.id, error: step.error }));
    else if (!step.none) out(JSON.stringify({ id: message.id, result: 'result' in step ? step.result : {} }));
    await run(step.then ?? [], { ...context, result: step.result });
  }

  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', (line) => {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      record({ badLine: line });
      return;
    }
    record({ in: message });
    if (typeof message.method === 'string' && message.id !== undefined) return void answer(message);
    if (message.method === undefined && message.id !== undefined) {
      const follow = plan.onReply?.[JSON.stringify(message.id)];
      if (follow) void run(follow, { id: message.id, reply: message });
    }
  });
  lines.on('close', () => process.exit(0));
  void run(plan.onStart ?? [], {});
}
