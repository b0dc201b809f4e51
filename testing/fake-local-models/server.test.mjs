// The chat stand-in speaks what the official openai client expects: streamed chat completions
// with tool-call fragments and usage, Responses events, and HTTP failures with Retry-After.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import OpenAI from 'openai';

const here = dirname(fileURLToPath(import.meta.url));
const servers = [];
let base;
let shaped;

function serve(args = []) {
  const child = spawn(process.execPath, [join(here, 'server.mjs'), ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  servers.push(child);
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /PORT (\d+)/.exec(out);
      if (m) resolve(`http://127.0.0.1:${m[1]}`);
    });
    // a stand-in that ends before it listens fails the test instead of leaving it waiting
    child.on('exit', (code) => reject(new Error(`the stand-in ended (${code}) before it listened`)));
  });
}

// A port free a moment ago, which another program on the machine may take before the stand-in does.
const freePort = () =>
  new Promise((resolve) => {
    const probe = createServer().listen(0, '127.0.0.1', () => {
      const free = String(probe.address().port);
      probe.close(() => resolve(free));
    });
  });

before(async () => {
  [base, shaped] = await Promise.all([serve(), serve(['--shapes'])]);
});
after(() => servers.forEach((child) => child.stdin.end()));

const client = (at = base) => new OpenAI({ baseURL: `${at}/v1`, apiKey: 'local', maxRetries: 0 });

async function streamedText(stream) {
  let text = '';
  for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? '';
  return text;
}

// The answer format of a task run's control step, named as the app names it.
const heldTo = (phase) => ({ type: 'json_schema', json_schema: { name: phase === 'contract' ? 'task_contract' : 'task_review', schema: { type: 'object' }, strict: false } });
// A task run's control step as the app sends it: its rules (whatever their words), the data block, the answer's schema.
const controlStep = (phase, data, note = '') => ({
  messages: [
    { role: 'system', content: 'Служебная проверка задачи.' + note },
    { role: 'user', content: '```json\n' + JSON.stringify(data) + '\n```' },
  ],
  response_format: heldTo(phase),
});
const reviewData = (request, proposedAnswer) => ({ originalRequest: request, proposedAnswer, task: { mode: 'respond', requirements: [{ id: 'result' }] }, operations: [] });
// The one JSON object in a reply: the text between its first "{" after any thinking and its last "}".
const objectIn = (text) => JSON.parse(text.replace(/^<think>[\s\S]*?<\/think>/, '').replace(/^[^{]*/, '').replace(/[^}]*$/, ''));

describe('local model stand-in', () => {
  it('streams a chat answer with usage', async () => {
    const stream = await client().chat.completions.create({ model: 'chat-local-7b', stream: true, messages: [{ role: 'user', content: 'think' }] });
    let text = '';
    let usage = null;
    let finish = null;
    for await (const chunk of stream) {
      text += chunk.choices[0]?.delta?.content ?? '';
      finish = chunk.choices[0]?.finish_reason ?? finish;
      if (chunk.usage) usage = chunk.usage;
    }
    assert.equal(text, 'Подумал.');
    assert.equal(finish, 'stop');
    assert.equal(usage.prompt_tokens, 20);
  });

  it('streams a tool call in fragments and answers its result', async () => {
    const tools = [{ type: 'function', function: { name: 'project_run_command', parameters: { type: 'object', properties: {} } } }];
    const stream = await client().chat.completions.create({ model: 'chat-local-7b', stream: true, tools, messages: [{ role: 'user', content: 'run: echo hi' }] });
    let args = '';
    let finish = null;
    let id = null;
    for await (const chunk of stream) {
      for (const c of chunk.choices[0]?.delta?.tool_calls ?? []) {
        args += c.function?.arguments ?? '';
        id ??= c.id;
      }
      finish = chunk.choices[0]?.finish_reason ?? finish;
    }
    assert.equal(finish, 'tool_calls');
    assert.deepEqual(JSON.parse(args), { command: 'echo hi', timeout_seconds: 30 });
    const reply = await client().chat.completions.create({
      model: 'chat-local-7b',
      stream: true,
      messages: [
        { role: 'user', content: 'run: echo hi' },
        { role: 'assistant', content: '', tool_calls: [{ id, type: 'function', function: { name: 'project_run_command', arguments: args } }] },
        { role: 'tool', tool_call_id: id, content: 'hi' },
      ],
    });
    let text = '';
    for await (const chunk of reply) text += chunk.choices[0]?.delta?.content ?? '';
    assert.equal(text, 'Результат команды: hi');
  });

  it('streams Responses events the client assembles into a final response', async () => {
    const stream = client().responses.stream({ model: 'chat-local-7b', input: [{ role: 'user', content: 'hello' }] });
    let deltas = '';
    stream.on('response.output_text.delta', (e) => (deltas += e.delta));
    const final = await stream.finalResponse();
    assert.equal(deltas, 'Привет! Это ответ модели на: hello');
    assert.equal(final.output_text, deltas);
  });

  it('answers a chat summary request briefly, however long the dialogue it was given', async () => {
    const turns = Array.from({ length: 300 }, (_, i) => `Пользователь: tokens 3\n\nАссистент: w0 w1 w2 ${i}`).join('\n\n');
    const content = `Ниже приведена часть диалога. После неё — задание.\n\n=== НАЧАЛО ДИАЛОГА ===\n${turns}\n=== КОНЕЦ ДИАЛОГА ===\n\nСделай краткое содержание.`;
    const stream = await client().chat.completions.create({ model: 'chat-local-7b', stream: true, messages: [{ role: 'user', content }] });
    let text = '';
    for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? '';
    assert.equal(text, 'Краткое содержание: 300 реплик пользователя.');
  });

  it('fails with the status a test asks for, 429 with Retry-After', async () => {
    await assert.rejects(
      client().chat.completions.create({ model: 'chat-local-7b', messages: [{ role: 'user', content: 'error 429' }] }),
      (e) => e.status === 429 && e.headers.get('retry-after') === '7',
    );
    await assert.rejects(
      client().chat.completions.create({ model: 'chat-local-7b', messages: [{ role: 'user', content: 'error 429 1' }] }),
      (e) => e.status === 429 && e.headers.get('retry-after') === '1',
    );
    await assert.rejects(
      client().chat.completions.create({ model: 'chat-local-7b', messages: [{ role: 'user', content: 'error 401' }] }),
      (e) => e.status === 401,
    );
  });
});

describe('plain chat model', () => {
  const contractStep = controlStep('contract', { originalRequest: 'Привет' }).messages;
  const tools = [{ type: 'function', function: { name: 'project_run_command', parameters: { type: 'object', properties: {} } } }];
  const cases = [
    ['a contract step', contractStep, undefined],
    ['a request offering tools', [{ role: 'user', content: 'run: echo hi' }], tools],
    ['a greeting', [{ role: 'user', content: 'Привет' }], undefined],
  ];
  for (const [label, messages, offered] of cases) {
    it(`answers ${label} with text, never JSON or a tool call`, async () => {
      const stream = await client().chat.completions.create({ model: 'plain-chat-7b', stream: true, messages, ...(offered ? { tools: offered } : {}) });
      let text = '';
      let calls = 0;
      for await (const chunk of stream) {
        text += chunk.choices[0]?.delta?.content ?? '';
        calls += chunk.choices[0]?.delta?.tool_calls?.length ?? 0;
      }
      assert.equal(calls, 0);
      assert.ok(text.length > 0);
      assert.throws(() => JSON.parse(text));
    });
  }

  it('writes a long chat reply to a control step, with no JSON in it even when a schema is asked for', async () => {
    const text = await streamedText(await client().chat.completions.create({ model: 'plain-chat-7b', stream: true, ...controlStep('contract', { originalRequest: 'Привет' }) }));
    assert.ok(text.split(/\s+/).length >= 400, `${text.split(/\s+/).length} words`);
    assert.doesNotMatch(text, /[{}]/);
  });
});

describe('control steps written as real models write them (--shapes)', () => {
  const contract = (request, note) => client(shaped).chat.completions.create({ model: 'chat-local-7b', stream: true, ...controlStep('contract', { originalRequest: request }, note) });
  const review = (request, answer) => client(shaped).chat.completions.create({ model: 'chat-local-7b', stream: true, ...controlStep('review', reviewData(request, answer)) });
  const cases = [
    ['prose around the JSON when no case is named', 'Привет', (t) => assert.match(t, /^Вот ответ[^{]+\{[\s\S]+\}\n\nЕсли/)],
    ['a fenced block', 'Привет #fenced', (t) => assert.match(t, /^```json\n\{[\s\S]+\}\n```$/)],
    ['thinking with braces before the JSON', 'Привет #thinking', (t) => assert.match(t, /^<think>[^<]*\{[^<]*<\/think>\n\{/)],
    ['a contract without its mode', 'Привет #missing_field', (t) => assert.equal(objectIn(t).mode, undefined)],
    ['no JSON at all', 'Привет #plain', (t) => assert.doesNotMatch(t, /[{}]/)],
  ];
  for (const [label, request, check] of cases) {
    it(`answers a contract step with ${label}`, async () => {
      const text = await streamedText(await contract(request));
      check(text);
      if (!/#plain/.test(request)) assert.equal(objectIn(text).kind, 'task_contract');
    });
  }

  it('answers the repair of a contract that lacked its mode with the whole object', async () => {
    const text = await streamedText(await contract('Привет #missing_field', '\nПредыдущий служебный ответ отклонён (исправление 1).'));
    assert.equal(objectIn(text).mode, 'execute');
  });

  it('sends the first answer back for a summary line and accepts the answer that has it', async () => {
    const first = objectIn(await streamedText(await review('Привет #rejecting_review', 'Привет!')));
    assert.deepEqual([first.decision, first.assessments.map((a) => a.status)], ['continue', ['pending']]);
    assert.match(first.nextAction, /Итог: ответ готов/);
    // the work step told what the review asked for writes the line
    const told = [{ role: 'system', content: first.nextAction }, { role: 'user', content: 'Привет #rejecting_review' }];
    const answer = await streamedText(await client(shaped).chat.completions.create({ model: 'chat-local-7b', stream: true, messages: told }));
    assert.match(answer, /\n\nИтог: ответ готов$/);
    const second = objectIn(await streamedText(await review('Привет #rejecting_review', answer)));
    assert.equal(second.decision, 'completed');
  });

  it('listens on the port it is given, alone or beside its pace', async () => {
    for (const order of [(port) => [port], (port) => [port, '--pace', '1'], (port) => ['--pace', '1', port]]) {
      let port;
      let at;
      // another program taking the port between the probe and the stand-in is asked round with another
      for (let tries = 0; at === undefined; tries += 1) {
        port = await freePort();
        at = await serve(order(port)).catch((error) => {
          if (tries >= 4) throw error;
        });
      }
      assert.equal(at, `http://127.0.0.1:${port}`);
    }
  });

  it('streams at the pace asked for and records the pieces it sent', async () => {
    const asked = await (await fetch(`${shaped}/__control`, { method: 'POST', body: JSON.stringify({ paceMs: 1 }) })).json();
    assert.equal(asked.paceMs, 1);
    await streamedText(await client(shaped).chat.completions.create({ model: 'chat-local-7b', stream: true, messages: [{ role: 'user', content: 'tokens 5' }] }));
    await fetch(`${shaped}/__control`, { method: 'POST', body: JSON.stringify({ paceMs: 0 }) });
    const last = (await (await fetch(`${shaped}/__control/requests`)).json()).at(-1);
    assert.equal(last.pieces, 5);
    assert.ok(last.receivedAt <= last.firstByteAt && last.firstByteAt <= last.firstPieceAt && last.firstPieceAt <= last.answeredAt);
  });

  it('holds every answer while asked to, and lets them all go when the hold is taken off', async () => {
    const control = (hold) => fetch(`${base}/__control`, { method: 'POST', body: JSON.stringify({ hold }) }).then((r) => r.json());
    const requests = async () => (await fetch(`${base}/__control/requests`)).json();
    const before = (await requests()).length;
    assert.equal((await control(true)).hold, true);
    const ask = (text) => client().chat.completions.create({ model: 'chat-local-7b', stream: true, messages: [{ role: 'user', content: text }] }).then(streamedText);
    const answers = Promise.all([ask('первый'), ask('второй')]);
    while ((await requests()).length < before + 2) await new Promise((r) => setImmediate(r));
    // both have come, and neither has had a byte back
    assert.deepEqual((await requests()).slice(before).map((r) => r.firstByteAt), [undefined, undefined]);
    assert.equal((await control(false)).hold, false);
    assert.deepEqual(await answers, ['Привет! Это ответ модели на: первый', 'Привет! Это ответ модели на: второй']);
  });
});

// A streamed reply whole: its text, its tool calls by index and its finish reason.
async function streamedReply(stream) {
  const reply = { text: '', calls: [], finish: null };
  for await (const chunk of stream) {
    const choice = chunk.choices[0];
    reply.text += choice?.delta?.content ?? '';
    for (const c of choice?.delta?.tool_calls ?? []) {
      const call = (reply.calls[c.index] ??= { name: '', arguments: '' });
      call.name += c.function?.name ?? '';
      call.arguments += c.function?.arguments ?? '';
    }
    reply.finish = choice?.finish_reason ?? reply.finish;
  }
  return reply;
}

describe('what a step is, as a model sees it', () => {
  it('a control step is known by the schema its answer is held to, whatever its prompt says', async () => {
    const data = { originalRequest: 'Привет', task: { requirements: [{ id: 'result' }] }, operations: [] };
    const userData = { role: 'user', content: '```json\n' + JSON.stringify(data) + '\n```' };
    const cases = [
      ['a contract schema by its name', { messages: [{ role: 'system', content: 'Что угодно.' }, userData], response_format: heldTo('contract') }, 'task_contract'],
      ['a review schema by its name', { messages: [userData], response_format: heldTo('review') }, 'task_review'],
      ['a schema that names no phase but fixes its kind', { messages: [userData], response_format: { type: 'json_schema', json_schema: { name: 'answer', schema: { properties: { kind: { const: 'task_review' } } } } } }, 'task_review'],
      ['the contract rules\' words without a schema', { messages: [{ role: 'system', content: 'Выдели результаты исходной задачи: обычно 2–8 требований.' }, userData] }, null],
    ];
    for (const [label, request, kind] of cases) {
      const { text } = await streamedReply(await client().chat.completions.create({ model: 'chat-local-7b', stream: true, ...request }));
      if (kind) assert.equal(JSON.parse(text).kind, kind, label);
      else assert.match(text, /^Привет! Это ответ модели на: /, label);
    }
  });
});

describe('answers with wrong content (--shapes)', () => {
  const step = (request) => client(shaped).chat.completions.create({ model: 'chat-local-7b', stream: true, ...request });
  const repairNote = '\nПредыдущий служебный ответ отклонён (исправление 1).';
  const operations = [{ operationId: 'run_a:2:0', toolId: 'project_list_files', status: 'succeeded' }];
  const review = (request, extra = {}, note = '') => controlStep('review', { ...reviewData(request, 'Ответ.'), operations, ...extra }, note);
  const contract = (request, note = '') => controlStep('contract', { originalRequest: request }, note);
  const objectOf = (reply) => JSON.parse(reply.text);
  const cases = [
    ['a contract of two requirements', contract('Вопрос #unmet_requirement'), (r) => assert.deepEqual(objectOf(r).requirements.map((q) => q.id), ['result', 'example'])],
    ['a review that finds one of them unmet', controlStep('review', { ...reviewData('Вопрос #unmet_requirement', 'Ответ.'), task: { requirements: [{ id: 'result' }, { id: 'example' }] } }),
      (r) => assert.deepEqual([objectOf(r).decision, objectOf(r).assessments.map((a) => a.status)], ['continue', ['fulfilled', 'failed']])],
    ['a review citing an operation the run never had', review('Файлы #unknown_operation'), (r) => assert.deepEqual(objectOf(r).assessments[0].evidence, ['run_a:99:0'])],
    ['its repair citing the real one', review('Файлы #unknown_operation', {}, repairNote), (r) => assert.deepEqual(objectOf(r).assessments[0].evidence, ['run_a:2:0'])],
    ['a review quoting output no tool gave', review('Файлы #quoted_evidence'), (r) => assert.match(objectOf(r).assessments[0].evidence[0], /Все 12 тестов прошли/)],
    ['a contract as a call of a tool never offered', contract('Привет #unknown_tool'),
      (r) => assert.deepEqual([r.finish, r.calls[0].name, JSON.parse(r.calls[0].arguments).kind], ['tool_calls', 'task_contract', 'task_contract'])],
    ['a contract without its mode even when repaired', contract('Привет #repair_fails_twice', repairNote), (r) => assert.equal(objectOf(r).mode, undefined)],
    ['a review without its decision even when repaired', review('Привет #review_repair_fails', {}, repairNote), (r) => assert.equal(objectOf(r).decision, undefined)],
    ['a contract cut off at the output limit', contract('Привет #cut_json'), (r) => {
      assert.equal(r.finish, 'length');
      assert.throws(() => JSON.parse(r.text));
    }],
    ['its repair whole', contract('Привет #cut_json', repairNote), (r) => assert.equal(objectOf(r).mode, 'execute')],
    ['a contract whose stream ends mid-object with no finish reason', contract('Привет #dropped_json'), (r) => {
      assert.equal(r.finish, null);
      assert.match(r.text, /^\{"kind":"task_contract"/);
    }],
    ['a question in English to a person who wrote in Russian', review('Посмотри папку #other_language'),
      (r) => assert.deepEqual([objectOf(r).decision, objectOf(r).nextAction], ['needs_input', 'Which folder should I look at?'])],
    ['acceptance once the person answered', review('Посмотри папку #other_language', { userClarifications: [{ question: 'Which folder should I look at?', answer: 'src' }] }),
      (r) => assert.equal(objectOf(r).decision, 'completed')],
  ];
  for (const [label, request, check] of cases) {
    it(`answers with ${label}`, async () => check(await streamedReply(await step(request))));
  }

  it('calls a tool without the argument it requires, and offered that tool alone, answers with the arguments', async () => {
    const tool = (name, required) => ({ type: 'function', function: { name, parameters: { type: 'object', properties: {}, required } } });
    const asked = [{ role: 'user', content: 'Найди TODO #missing_argument' }];
    const first = await streamedReply(await step({ messages: asked, tools: [tool('project_list_files', []), tool('project_search', ['query'])] }));
    assert.deepEqual([first.calls[0].name, JSON.parse(first.calls[0].arguments)], ['project_search', { path: '' }]);
    const repair = await streamedReply(await step({ messages: asked, tools: [tool('project_search', ['query'])] }));
    assert.deepEqual([repair.calls.length, JSON.parse(repair.text)], [0, { query: 'TODO' }]);
  });

  it('calls a tool it was not offered after a sentence, and with that sentence back in the history, answers', async () => {
    const offered = [{ type: 'function', function: { name: 'project_list_files', parameters: { type: 'object', properties: {} } } }];
    const asked = [{ role: 'user', content: 'Что в папке? #undeclared_tool' }];
    const first = await streamedReply(await step({ messages: asked, tools: offered }));
    assert.deepEqual([first.text, first.calls.map((c) => c.name)], ['Посмотрю командой оболочки. ', ['shell_exec']]);
    const again = await streamedReply(await step({ messages: [...asked, { role: 'assistant', content: first.text }], tools: offered }));
    assert.deepEqual([again.text, again.calls.length], ['Без оболочки: ответ по тому, что уже известно.', 0]);
  });
});

describe('a model asked again after a cut answer', () => {
  // "slow 6" asked again with the first three pieces as a trailing assistant turn
  const cut = [{ role: 'user', content: 'slow 6' }, { role: 'assistant', content: 's0 s1 s2 ' }];
  const asked = async (at) => {
    await fetch(`${at}/__control`, { method: 'POST', body: JSON.stringify({ paceMs: 1 }) });
    return streamedText(await client(at).chat.completions.create({ model: 'plain-chat-7b', stream: true, messages: cut }));
  };

  it('writes its reply from the start, as plain models do', async () => {
    assert.equal(await asked(await serve(['--plain'])), 's0 s1 s2 s3 s4 s5 ');
  });

  it('goes on from the trailing assistant turn where the server continues one (--continues)', async () => {
    const at = await serve(['--plain', '--continues']);
    assert.equal(await asked(at), 's3 s4 s5 ');
    const told = await (await fetch(`${at}/__control`, { method: 'POST', body: JSON.stringify({ continues: false }) })).json();
    assert.equal(told.continues, false);
    assert.equal(await asked(at), 's0 s1 s2 s3 s4 s5 ');
  });
});
