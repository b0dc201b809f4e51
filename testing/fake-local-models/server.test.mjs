// The chat stand-in speaks what the official openai client expects: streamed chat completions
// with tool-call fragments and usage, Responses events, and HTTP failures with Retry-After.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import OpenAI from 'openai';

const here = dirname(fileURLToPath(import.meta.url));
let child;
let base;

before(async () => {
  child = spawn(process.execPath, [join(here, 'server.mjs')], { stdio: ['pipe', 'pipe', 'inherit'] });
  base = await new Promise((resolve) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /PORT (\d+)/.exec(out);
      if (m) resolve(`http://127.0.0.1:${m[1]}`);
    });
  });
});
after(() => child.stdin.end());

const client = () => new OpenAI({ baseURL: `${base}/v1`, apiKey: 'local', maxRetries: 0 });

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
});
