import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { Kernel, startKernel, tempFolder, writeLease, SCOPE, startCommand } from './support/kernel.mjs';
import { canonicalOf, encodeCanonical, parseFrame } from '../lib/frames.mjs';
import { parseJson, stringifyJson } from '../lib/json.mjs';

test('the handshake names the engine and protocol version 4; replies are compact, sorted, one per frame', async () => {
  const kernel = new Kernel(tempFolder());
  const reply = await kernel.send({ command: 'Attach', version: 4 }, 'a'.repeat(32));
  assert.equal(reply.ok, true);
  assert.equal(reply.result.engine, 'velquin-kernel-v1');
  assert.equal(reply.result.protocolVersion, 4);
  const line = kernel.lines.at(-1);
  assert.ok(line.startsWith(`{"id":"${'a'.repeat(32)}","ok":true,"result":{`), line);
  assert.ok(!/\s/.test(line.replace(/"[^"]*"/g, '')), 'no white space between tokens');
  const failure = await kernel.send({ command: 'Snapshot', scope: SCOPE, runId: 'nope' }, 'b'.repeat(32));
  assert.equal(kernel.lines.at(-1), `{"error":{"code":"not_found"},"id":"${'b'.repeat(32)}","ok":false}`);
  assert.equal(failure.ok, false);
  await kernel.shutdown();
});

// Digests of commands and tool calls kept in journals are made of this text: it must not change,
// whether a part came sorted (as the core sends it) or not.
test('canonical text: members in byte order at every depth, the same text whether or not they came sorted', () => {
  const cases = [
    [{ a: 1, b: { c: [1, { d: 2, e: 'x' }] } }, '{"a":1,"b":{"c":[1,{"d":2,"e":"x"}]}}'],
    [{ a: { z: 1, y: 2 }, b: [{ q: 1, p: 2 }, { s: 1 }] }, '{"a":{"y":2,"z":1},"b":[{"p":2,"q":1},{"s":1}]}'],
    [{ b: [{ d: 1 }, { f: 2, e: 1 }], a: 0 }, '{"a":0,"b":[{"d":1},{"e":1,"f":2}]}'],
    [{ a: undefined, b: [undefined, 1], c: { y: undefined, x: 1 } }, '{"b":[null,1],"c":{"x":1}}'],
    [{ a: { b: undefined }, c: 1 }, '{"a":{},"c":1}'],
    [{ z: 'é', é: 1, a: 2 }, '{"a":2,"z":"é","é":1}'],
    [{ '\u{1F600}': 1, '\uFFFD': 2 }, '{"\uFFFD":2,"\u{1F600}":1}'],
    [{ '\uFFFD': 2, '\u{1F600}': 1, 'é': 3 }, '{"é":3,"\uFFFD":2,"\u{1F600}":1}'],
    [{ a: { 'é': 1, '\uFFFD': 2, '\u{1F600}': 3 } }, '{"a":{"é":1,"\uFFFD":2,"\u{1F600}":3}}'],
    [{ 10: 'a', 9: 'b', x: 'c' }, '{"9":"b","10":"a","x":"c"}'],
    [JSON.parse('{"__proto__":{"x":1},"a":1}'), '{"a":1}'],
    [{ a: 1, d: new Date(0) }, '{"a":1,"d":{}}'],
    [parseJson('{"a":{"n":12345678901234567890},"b":[1e400]}'), '{"a":{"n":12345678901234567890},"b":[1e400]}'],
    [parseJson('[9007199254740993]'), '[9007199254740993]'],
    [parseJson('{"a":\n -9007199254740993}'), '{"a":-9007199254740993}'],
    [parseJson('[1, 1.5E+400]'), '[1,1.5E+400]'],
    [parseJson('{"id":"e676a1234567890123456b","t":"x:12345678901234567, e999","n":123456789012345}'), '{"id":"e676a1234567890123456b","n":123456789012345,"t":"x:12345678901234567, e999"}'],
    [[{ b: 1, a: 2 }, 'x', null], '[{"a":2,"b":1},"x",null]'],
  ];
  for (const [value, text] of cases) {
    const before = JSON.stringify(value);
    assert.equal(encodeCanonical(value), text, before);
    const canonical = canonicalOf(value);
    assert.equal(canonical.text, text, before);
    // a value said to be in order is written as it stands (a Start's journal entry keeps its text)
    if (canonical.inOrder) assert.equal(stringifyJson(value), text, before);
    assert.equal(JSON.stringify(value), before, 'the value itself is left as it was');
  }
});

// What the core sends is in byte order and is taken as it stands; one member out of byte order
// anywhere, however deep or late, is not, nor are names whose UTF-16 order is not their byte order.
test('a value that came in canonical order is known to be so, and one that did not is sorted', () => {
  const tools = (last) => `[{"id":"a","parameters":{"properties":{"path":{"type":"string"}},"type":"object"}},{"id":"b","parameters":${last}}]`;
  const cases = [
    { text: `{"messages":[{"content":"Привет","role":"user"}],"tools":${tools('{"type":"object"}')}}`, inOrder: true },
    { text: '{"a":{"é":1,"\uFFFD":2,"\u{1F600}":3},"b":[[],{}],"c":null}', inOrder: true },
    { text: '{"n":12345678901234567890,"x":[1e400]}', inOrder: true },
    { text: `{"messages":[],"tools":${tools('{"type":"object","required":["path"]}')}}`, inOrder: false,
      sorted: `{"messages":[],"tools":${tools('{"required":["path"],"type":"object"}')}}` },
    { text: '{"a":{"b":{"\u{1F600}":1,"\uFFFD":2}}}', inOrder: false, sorted: '{"a":{"b":{"\uFFFD":2,"\u{1F600}":1}}}' },
    { text: '{"a":[{"c":1,"c2":{"__proto__":{"x":1},"y":1}}]}', inOrder: false, sorted: '{"a":[{"c":1,"c2":{"y":1}}]}' },
    { text: '{"a":{"10":1,"9":2}}', inOrder: false, sorted: '{"a":{"9":2,"10":1}}' },
  ];
  for (const c of cases) {
    const value = parseJson(c.text);
    const canonical = canonicalOf(value);
    assert.equal(canonical.inOrder, c.inOrder, c.text);
    assert.equal(canonical.text, c.sorted ?? c.text, c.text);
    assert.equal(encodeCanonical(value), c.sorted ?? c.text, c.text);
  }
});

test('a frame nested deeper than 256 levels is refused, whatever it is nested of', () => {
  const nest = (n, open, close, inner) => `${open.repeat(n)}${inner}${close.repeat(n)}`;
  const cases = [
    [nest(255, '[', ']', '1'), true],
    [nest(255, '{"k":', '}', '"text"'), true],
    [nest(255, '[', ']', '[]'), false],
    [nest(256, '[', ']', '1'), false],
    [nest(128, '{"k":[', ']}', 'null'), false],
    [nest(127, '{"k":[', ']}', '{}'), true],
  ];
  for (const [inner, accepted] of cases) {
    const parsed = parseFrame(`{"id":"x","d":${inner}}`);
    assert.equal(parsed.error === undefined, accepted, inner.slice(0, 12));
    if (!accepted) assert.equal(parsed.error, 'invalid_frame');
  }
});

test('the liveness probe is answered from the loop before any attach; SIGTERM ends the service as a shutdown does', async () => {
  const kernel = new Kernel(tempFolder());
  const alive = await kernel.send({ command: 'Alive' }, 'alive');
  assert.equal(kernel.lines.at(-1), '{"id":"alive","ok":true,"result":{"alive":true}}');
  assert.equal(alive.ok, true);
  await kernel.attach();
  kernel.child.kill('SIGTERM');
  assert.deepEqual(await kernel.exited, { code: 0, signal: null });
});

test('commands refused by the frame layer', async (t) => {
  const kernel = new Kernel(tempFolder());
  t.after(() => kernel.kill());
  const before = await kernel.send({ command: 'List', scope: SCOPE });
  assert.deepEqual(before.error, { code: 'not_attached' });
  const cases = [
    [{ command: 'Attach', version: 3 }, 'protocol_upgrade_required'],
    [{ command: 'Attach', version: '4' }, 'protocol_upgrade_required'],
  ];
  for (const [payload, code] of cases) {
    const reply = await kernel.send(payload);
    assert.equal(reply.error?.code, code, JSON.stringify(payload));
  }
  await kernel.attach();
  const after = [
    [{ command: 'Launch', scope: SCOPE }, 'unknown_command'],
    [{ command: 'constructor', scope: SCOPE }, 'unknown_command'],
    [{ command: 'List' }, 'invalid_command'],
    [{ command: 'List', scope: 'x' }, 'invalid_command'],
    [{ command: 'UndoFiles', scope: SCOPE, runId: 'r', chatId: 'c', checkpointId: 'k' }, 'snapshot_not_found'],
  ];
  for (const [payload, code] of after) {
    const reply = await kernel.send(payload);
    assert.equal(reply.error?.code, code, JSON.stringify(payload));
  }
  const noPayload = new Promise((resolve) => { kernel.waiters.set('c'.repeat(32), resolve); });
  kernel.writeRaw(`{"id":"${'c'.repeat(32)}","payload":7}\n`);
  assert.equal((await noPayload).error.code, 'invalid_command');
});

test('a line that is not JSON or is too long is skipped and the next frame is still answered', async (t) => {
  const kernel = await startKernel(tempFolder());
  t.after(() => kernel.kill());
  kernel.writeRaw('not json\n');
  kernel.writeRaw('[1,2]\n');
  kernel.writeRaw(`{"id":"x","payload":{"command":"List","pad":"${'x'.repeat(8 * 1024 * 1024)}"}}\n`);
  const reply = await kernel.send({ command: 'List', scope: SCOPE });
  assert.deepEqual(reply.result, []);
  assert.equal(kernel.lines.length, 2, 'only the handshake and the List were answered');
});

test('OwnerWake is answered', async (t) => {
  const kernel = await startKernel(tempFolder());
  t.after(() => kernel.kill());
  const reply = await kernel.send({ command: 'OwnerWake' });
  assert.equal(reply.ok, true);
  assert.equal(reply.result.renewedClaims, 0);
});

test('the shutdown frame and the end of input both end the process', async () => {
  const a = await startKernel(tempFolder());
  assert.deepEqual(await a.shutdown(), { code: 0, signal: null });
  const b = await startKernel(tempFolder());
  b.child.stdin.end();
  assert.deepEqual(await b.exited, { code: 0, signal: null });
});

test('the lease must carry this start nonce and the parent process; a rewritten lease stops all changes', async (t) => {
  const folder = tempFolder();
  const wrongNonce = new Kernel(folder, { lease: false });
  t.after(() => wrongNonce.kill());
  writeLease(folder, '00000000-0000-0000-0000-000000000000');
  assert.equal((await wrongNonce.send({ command: 'Attach', version: 4 })).error.code, 'owner_changed');

  const otherFolder = tempFolder();
  const otherPid = new Kernel(otherFolder, { lease: false });
  t.after(() => otherPid.kill());
  writeLease(otherFolder, otherPid.nonce, 1);
  assert.equal((await otherPid.send({ command: 'Attach', version: 4 })).error.code, 'owner_changed');

  const missing = new Kernel(tempFolder(), { lease: false });
  t.after(() => missing.kill());
  assert.equal((await missing.send({ command: 'Attach', version: 4 })).error.code, 'owner_gate_ambiguous');

  const live = await startKernel(tempFolder());
  t.after(() => live.kill());
  assert.equal(await live.code('List'), 'ok');
  writeLease(live.folder, '11111111-1111-1111-1111-111111111111');
  assert.equal(await live.code('List'), 'owner_changed');
});

test('bad arguments end the service before it reads anything', async () => {
  const { spawnSync } = await import('node:child_process');
  const { SERVICE } = await import('./support/kernel.mjs');
  const cases = [
    [],
    ['--directory', tempFolder()],
    ['--directory', 'relative', '--native-lease', '11111111-1111-1111-1111-111111111111'],
    ['--directory', tempFolder(), '--native-lease', 'nonce'],
    ['--directory', tempFolder(), '--native-lease', '11111111-1111-1111-1111-111111111111', '--extra', 'x'],
  ];
  for (const args of cases) {
    const r = spawnSync(process.execPath, [SERVICE, ...args], { input: '', encoding: 'utf8' });
    assert.equal(r.status, 2, args.join(' '));
    assert.equal(r.stdout, '', 'nothing but frames on standard output');
  }
});

test('shutdown does not wait for a native reply that never comes', async () => {
  const { startCommand } = await import('./support/kernel.mjs');
  const kernel = await startKernel(tempFolder());
  kernel.nativeHandler = () => null;
  const run = await kernel.call('Start', startCommand());
  const asked = kernel.nativeRequest('Jobs');
  const jobs = kernel.send({ command: 'Jobs', scope: SCOPE, runId: run.id });
  await asked;
  kernel.writeRaw('{"id":"shutdown","payload":{"command":"Shutdown"}}\n');
  const reply = await jobs;
  assert.equal(reply.error.code, 'native_unavailable');
  assert.deepEqual(await kernel.exited, { code: 0, signal: null });
});

// Sends a command whose JSON text is given as is, and returns the raw reply line.
async function rawCall(kernel, payloadText) {
  const id = crypto.randomBytes(16).toString('hex');
  const reply = new Promise((resolve) => { kernel.waiters.set(id, resolve); });
  kernel.writeRaw(`{"id":"${id}","payload":${payloadText}}\n`);
  await reply;
  return kernel.lines.find((line) => line.includes(`"id":"${id}"`));
}

test('numbers a double cannot hold pass through exactly, survive a kill, and are refused where a count is wanted', async (t) => {
  const folder = tempFolder();
  let kernel = await startKernel(folder);
  t.after(() => kernel.kill());
  const run = await kernel.call('Start', startCommand());
  const { work: [model] } = await kernel.call('Work', { runId: run.id, executorId: 'e' });
  await kernel.call('Claim', { workId: model.id, executorId: 'e' });
  const args = '{"big":-123456789012345678901234567890,"huge":1e400,"id":9007199254740993,"mark":"\\u0000n00:1","q":"x\\"12345678901234567890\\"","safe":9007199254740991,"text":"9007199254740993"}';
  const outcome = `{"disposition":"actions","kind":"turn","parts":[{"call":{"arguments":${args},"id":"c1","toolId":"read"},"type":"toolCall"}]}`;
  const scope = JSON.stringify(SCOPE);
  const done = await rawCall(kernel, `{"command":"Complete","executorId":"e","result":${outcome},"scope":${scope},"workId":"${model.id}"}`);
  assert.match(done, /"ok":true/);
  const work = await rawCall(kernel, `{"command":"Work","executorId":"e","runId":"${run.id}","scope":${scope}}`);
  assert.ok(work.includes(`"arguments":${args}`), work);
  const repeat = await rawCall(kernel, `{"command":"Complete","executorId":"e","result":${outcome.replace('9007199254740993', '9007199254740992')},"scope":${scope},"workId":"${model.id}"}`);
  assert.match(repeat, /operation_conflict/, repeat);
  const cursor = await rawCall(kernel, `{"afterSequence":18446744073709551617,"command":"Events","runId":"${run.id}","scope":${scope}}`);
  assert.match(cursor, /invalid_event_cursor/);

  await kernel.kill();
  kernel = await startKernel(folder);
  const after = await rawCall(kernel, `{"command":"Snapshot","runId":"${run.id}","scope":${scope}}`);
  assert.ok(after.includes(`"arguments":${args}`), 'kept through the journal');
});
