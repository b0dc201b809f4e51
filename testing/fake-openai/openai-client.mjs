// Drives a relay proxy address with the official openai client: a whole chat, a stream with
// usage, a streamed tool call and a stream that breaks off. Exits non-zero on the first
// mismatch. Usage: node openai-client.mjs <relay URL> <provider key>
import OpenAI from 'openai';
import assert from 'node:assert/strict';

const [baseURL, apiKey] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey, maxRetries: 0,
  defaultHeaders: { 'x-velquin-run-id': 'run-openai', 'x-velquin-attempt-id': 'attempt:0f8fad5b-d9cb-469f-a165-70867728950e' } });

const whole = await client.chat.completions.create({ model: 'model-a', messages: [{ role: 'user', content: 'hi' }] });
assert.equal(whole.choices[0].message.content, 'Готово');

const stream = await client.chat.completions.create({ model: 'model-a', stream: true,
  stream_options: { include_usage: true }, messages: [{ role: 'user', content: 'hi' }] });
let text = '';
let usage = null;
for await (const chunk of stream) {
  text += chunk.choices[0]?.delta?.content ?? '';
  if (chunk.usage) usage = chunk.usage;
}
assert.equal(text, 'Один два три');
assert.equal(usage.prompt_tokens, 11);

const tools = [{ type: 'function', function: { name: 'read_file', parameters: { type: 'object', properties: {} } } }];
const calls = await client.chat.completions.create({ model: 'model-a', stream: true, tools,
  messages: [{ role: 'user', content: 'read' }] });
let args = '';
let finish = null;
for await (const chunk of calls) {
  for (const c of chunk.choices[0]?.delta?.tool_calls ?? []) args += c.function?.arguments ?? '';
  finish = chunk.choices[0]?.finish_reason ?? finish;
}
assert.equal(finish, 'tool_calls');
assert.deepEqual(JSON.parse(args), { path: 'a.txt' });

const broken = await client.chat.completions.create({ model: 'break-mid-stream', stream: true,
  messages: [{ role: 'user', content: 'hi' }] });
let partial = '';
await assert.rejects(async () => {
  for await (const chunk of broken) partial += chunk.choices[0]?.delta?.content ?? '';
}, /соединение с провайдером прервано/);
assert.equal(partial, 'Один два три');
console.log('openai client: whole, streamed with usage, tool calls and a broken stream all read');
