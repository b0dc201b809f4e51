// Drives a GigaChat proxy address with the official openai client: a whole chat with a tool
// call, a streamed answer, a streamed tool call and the model list. Exits non-zero on the first
// mismatch. Usage: node openai-client.mjs <base URL> <GigaChat key>
import OpenAI from 'openai';
import assert from 'node:assert/strict';

const [baseURL, apiKey] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey, maxRetries: 0 });
const tools = [{ type: 'function', function: { name: 'read_file', description: 'Reads a file',
  parameters: { type: 'object', properties: { path: { type: 'string' } }, required: ['path'] } } }];

const whole = await client.chat.completions.create({
  model: 'GigaChat', messages: [{ role: 'user', content: 'Прочти a.txt' }], tools });
const call = whole.choices[0].message.tool_calls[0];
assert.equal(whole.choices[0].finish_reason, 'tool_calls');
assert.equal(call.function.name, 'read_file');
assert.deepEqual(JSON.parse(call.function.arguments), { path: 'a.txt' });

const answer = await client.chat.completions.create({
  model: 'GigaChat', stream: true, stream_options: { include_usage: true },
  messages: [{ role: 'user', content: 'Привет' }] });
let text = '';
let usage = null;
for await (const chunk of answer) {
  text += chunk.choices[0]?.delta?.content ?? '';
  if (chunk.usage) usage = chunk.usage;
}
assert.equal(text, 'Привет, мир');
assert.equal(usage?.total_tokens, 7);

const streamedCall = await client.chat.completions.create({
  model: 'GigaChat', stream: true, messages: [{ role: 'user', content: 'Прочти a.txt' }], tools });
const calls = [];
let finish = null;
for await (const chunk of streamedCall) {
  for (const c of chunk.choices[0]?.delta?.tool_calls ?? []) calls.push(c);
  finish = chunk.choices[0]?.finish_reason ?? finish;
}
assert.equal(finish, 'tool_calls');
assert.equal(calls.length, 1);
assert.equal(calls[0].index, 0);
assert.match(calls[0].id, /^call_giga_\d+_1$/);

const after = await client.chat.completions.create({ model: 'GigaChat', messages: [
  { role: 'user', content: 'Прочти a.txt' },
  { role: 'assistant', content: null, tool_calls: [call] },
  { role: 'tool', tool_call_id: call.id, content: 'file text' }] });
assert.equal(after.choices[0].message.content, 'Привет, мир');

const models = [];
for await (const m of client.models.list()) models.push(m.id);
assert.deepEqual(models, ['GigaChat', 'GigaChat-3-Ultra']);
console.log('openai client: whole, streamed, tool calls and model list all read');
