// A stand-in for the agent kernel service: answers the handshake and echoes every command,
// and misbehaves on request. Started by the core as
//   node service.mjs --directory DIR --native-lease NONCE
// with an empty environment, so its switches come from DIR/echo-control.json (read at start):
//   {"handshake": "ok" | "v3" | "v4float" | "wrong-engine" | "silent", "ignoreShutdown": bool}
// Per command, an `Events` command's `afterSequence` object says how to answer it:
//   {"delayMs": n}        answer after n ms
//   {"answerAfter": tag}  answer once a command with {"tag": tag} has been answered
//   {"raw": "text"}       write this line instead of a reply ("$ID" becomes the request id)
//   {"garbage": true}     write a line that is not JSON
//   {"oversize": n}       write a reply line of n bytes
//   {"closeOutput": true} close standard output and keep running
//   {"exit": code}        exit at once
//   {"native": true}      ask a native request first and answer with its reply
//   {"natives": [req…]}   send these native requests ({method, payload}) at once; answer with
//                         {nativeReplies: [...]} in the order they were sent
//   {"sequence": [req…]}  send them one after the other, each once the previous one is answered;
//                         {"readUntilDone": id} sends ModelRead for id until done or a failure
//   {"timed": {"count": n, "method", "payload"}}  send the request n times, one after the
//                         other; answer with {latenciesMs: [...]} as the kernel saw them
//   {"stopReading": true} stop reading standard input
//   {"freeze": true}      answer, then block the event loop for good (a hung kernel)
//   {"busyMs": n}         keep the event loop busy computing for n ms, then answer (a kernel
//                         whose loop is held up by its own work, as by a slow disk)
// The liveness probe ("Alive") is answered from the loop as the service answers it. Every other
// line received is appended to DIR/echo-received.jsonl; the start is described in
// DIR/echo-start.json, and an exit of its own (not a kill, SIGTERM included) in DIR/echo-exit.json.
import fs from 'node:fs';

const args = process.argv.slice(2);
const dir = args[args.indexOf('--directory') + 1];
let control = {};
try {
  control = JSON.parse(fs.readFileSync(`${dir}/echo-control.json`, 'utf8')) ?? {};
} catch {}
fs.writeFileSync(`${dir}/echo-start.json`, JSON.stringify({ args, env: Object.keys(process.env), pid: process.pid }));
process.on('exit', (code) => fs.writeFileSync(`${dir}/echo-exit.json`, JSON.stringify({ code, pid: process.pid })));
// Runs only while the loop runs: a frozen loop is ended by the core's SIGKILL instead.
process.on('SIGTERM', () => process.exit(0));

let outputOpen = true;
const write = (text) => {
  if (outputOpen) fs.writeSync(1, text);
};
const reply = (id, result) => write(JSON.stringify({ id, ok: true, result }) + '\n');

let waitingNative = null;
// Replies held back until the command with that tag has been answered.
const heldFor = new Map();
const waitingById = new Map();
let nextNativeId = 100;

function ask(method, payload) {
  const nativeId = nextNativeId++;
  return new Promise((resolve) => {
    waitingById.set(nativeId, resolve);
    write(JSON.stringify({ method, nativeId, payload: payload ?? null }) + '\n');
  });
}

async function runSequence(steps) {
  const replies = [];
  for (const step of steps) {
    if (step.readUntilDone !== undefined) {
      for (;;) {
        const r = await ask('ModelRead', { id: step.readUntilDone });
        replies.push(r);
        if (!r.ok || r.result.done) break;
      }
    } else {
      replies.push(await ask(step.method, step.payload));
    }
  }
  return replies;
}

function onCommand(frame) {
  const { id, payload } = frame;
  const command = payload?.command;
  if (command === 'Shutdown') {
    if (!control.ignoreShutdown) process.exit(0);
    return;
  }
  if (command === 'Attach') {
    const mode = control.handshake ?? 'ok';
    if (mode === 'silent') return;
    const engine = mode === 'wrong-engine' ? 'other-kernel' : 'velquin-kernel-v1';
    const version = mode === 'v3' ? '3' : mode === 'v4float' ? '4.0' : '4';
    write(`{"id":${JSON.stringify(id)},"ok":true,"result":{"engine":"${engine}","protocolVersion":${version}}}\n`);
    return;
  }
  const how = command === 'Events' && payload.afterSequence && typeof payload.afterSequence === 'object'
    ? payload.afterSequence : {};
  if (how.exit !== undefined) process.exit(how.exit);
  if (how.stopReading) {
    // A stream paused while it hands out data goes on taking bytes from the pipe into its own
    // buffer; paused after, it leaves them in the pipe. The reply comes once nothing is read.
    setImmediate(() => {
      process.stdin.pause();
      process.stdin.removeAllListeners('data');
      // Paused input holds nothing open: without this the process would end instead of hanging.
      setInterval(() => {}, 1 << 30);
      reply(id, { stopped: true });
    });
    return;
  }
  if (how.busyMs) {
    // Blocks the loop with work of its own: nothing is read meanwhile, the CPU is busy.
    for (const end = Date.now() + how.busyMs; Date.now() < end;) {}
    reply(id, { busy: how.busyMs });
    return;
  }
  if (how.freeze) {
    reply(id, { frozen: true });
    // Blocks this thread without spinning: nothing is read, nothing runs, until it is killed.
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0);
    return;
  }
  if (how.raw !== undefined) return write(how.raw.replaceAll('$ID', id) + '\n');
  if (how.garbage) return write('this is not json\n');
  if (how.oversize) {
    const head = `{"id":${JSON.stringify(id)},"ok":true,"result":"`;
    return write(head + 'x'.repeat(how.oversize - head.length - 2) + '"}\n');
  }
  if (how.closeOutput) {
    outputOpen = false;
    fs.closeSync(1);
    return;
  }
  if (Array.isArray(how.natives)) {
    Promise.all(how.natives.map((r) => ask(r.method, r.payload))).then((nativeReplies) => reply(id, { nativeReplies }));
    return;
  }
  if (Array.isArray(how.sequence)) {
    runSequence(how.sequence).then((nativeReplies) => reply(id, { nativeReplies }));
    return;
  }
  if (how.timed) {
    (async () => {
      const latenciesMs = [];
      for (let i = 0; i < how.timed.count; i++) {
        const t0 = process.hrtime.bigint();
        await ask(how.timed.method, how.timed.payload);
        latenciesMs.push(Number(process.hrtime.bigint() - t0) / 1e6);
      }
      reply(id, { latenciesMs });
    })();
    return;
  }
  if (how.native) {
    waitingNative = (nativeReply) => reply(id, { nativeReply });
    return write(JSON.stringify({ method: 'probe', nativeId: 7, payload: null }) + '\n');
  }
  const answer = () => {
    reply(id, { echo: payload });
    const held = heldFor.get(how.tag);
    heldFor.delete(how.tag);
    for (const release of held ?? []) release();
  };
  if (how.answerAfter !== undefined) heldFor.set(how.answerAfter, [...(heldFor.get(how.answerAfter) ?? []), answer]);
  else if (how.delayMs) setTimeout(answer, how.delayMs);
  else answer();
}

let buffered = '';
process.stdin.on('data', (chunk) => {
  buffered += chunk.toString('utf8');
  let lf;
  while ((lf = buffered.indexOf('\n')) >= 0) {
    const line = buffered.slice(0, lf);
    buffered = buffered.slice(lf + 1);
    const frame = JSON.parse(line);
    if (frame.payload?.command === 'Alive') {
      reply(frame.id, { alive: true });
      continue;
    }
    fs.appendFileSync(`${dir}/echo-received.jsonl`, line + '\n');
    if ('nativeReply' in frame && waitingById.has(frame.nativeReply)) {
      const done = waitingById.get(frame.nativeReply);
      waitingById.delete(frame.nativeReply);
      done(frame);
    } else if ('nativeReply' in frame) {
      const done = waitingNative;
      waitingNative = null;
      done?.(frame);
    } else {
      onCommand(frame);
    }
  }
});
process.stdin.on('end', () => process.exit(0));
