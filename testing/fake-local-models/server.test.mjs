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
  return new Promise((resolve) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /PORT (\d+)/.exec(out);
      if (m) resolve(`http://127.0.0.1:${m[1]}`);
    });
  });
}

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

// A task run's control step as the app sends it: its system rules, then the data block.
const controlStep = (phase, data, note = '') => [
  { role: 'system', content: (phase === 'contract' ? 'Выдели результаты исходной задачи: обычно 2–8 требований.' : 'Проверь ИСХОДНУЮ задачу с явными последующими изменениями пользователя.') + note },
  { role: 'user', content: '```json\n' + JSON.stringify(data) + '\n```' },
];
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
  const contractStep = [
    { role: 'system', content: 'Выдели результаты исходной задачи: обычно 2–8 требований. Верни только один JSON объект.' },
    { role: 'user', content: '```json\n{"originalRequest":"Привет"}\n```' },
  ];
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
    const response_format = { type: 'json_schema', json_schema: { name: 'task_contract', schema: { type: 'object' } } };
    const text = await streamedText(await client().chat.completions.create({ model: 'plain-chat-7b', stream: true, messages: contractStep, response_format }));
    assert.ok(text.split(/\s+/).length >= 400, `${text.split(/\s+/).length} words`);
    assert.doesNotMatch(text, /[{}]/);
  });
});

describe('control steps written as real models write them (--shapes)', () => {
  const contract = (request, note) => client(shaped).chat.completions.create({ model: 'chat-local-7b', stream: true, messages: controlStep('contract', { originalRequest: request }, note) });
  const review = (request, answer) => client(shaped).chat.completions.create({ model: 'chat-local-7b', stream: true, messages: controlStep('review', reviewData(request, answer)) });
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
      const port = await new Promise((resolve) => {
        const probe = createServer().listen(0, '127.0.0.1', () => {
          const free = String(probe.address().port);
          probe.close(() => resolve(free));
        });
      });
      assert.equal(await serve(order(port)), `http://127.0.0.1:${port}`);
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
});
