// A stand-in for an OpenAI-compatible model provider over HTTPS (certificate in
// VELQUIN_TEST_TLS_DIR: srv.key, srv.pem): models, chat completions as JSON or as a stream with
// streamed tool calls and usage, and a stream that breaks off (model "break-mid-stream").
// Prints "PORT <control port>" and "TLS <api port>"; GET /__control/requests on the control
// port lists what the API received, and GET /__control/release lets the streams of the model
// "hold-after-first" go on past their first event. An optional chunk count streams that many
// content pieces. GET /__control/connections counts the TCP connections and TLS handshakes the
// API has taken, so a test can tell a reused connection from a new one.
// Models whose name begins "chat-" answer as fake-openai/chat-script.mjs plans it, also over the
// Responses API (/v1/responses), with the CORS headers a page of another origin needs.
import http from 'node:http';
import { CORS, streamCompatible, streamResponses } from './chat-script.mjs';
import https from 'node:https';
import fs from 'node:fs';
import path from 'node:path';

const dir = process.env.VELQUIN_TEST_TLS_DIR;
const requests = [];
// The rest of each "hold-after-first" stream, sent when GET /__control/release comes.
const held = [];
const seen = { connections: 0, handshakes: 0 };

function send(res, status, body, headers = {}) {
  res.writeHead(status, { 'content-type': 'application/json', ...headers });
  res.end(typeof body === 'string' ? body : JSON.stringify(body));
}

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  });
}

const usage = { prompt_tokens: 11, completion_tokens: 5, total_tokens: 16, prompt_tokens_details: { cached_tokens: 2 } };

// A long answer (`chunks` in the body): every event is still a write and a chunk of its own, but
// the event text is made once and the writes go out a batch per turn of the event loop, so the
// first event leaves at once and the stand-in streams faster than a client reads.
function streamLong(res, body, n) {
  const base = { id: 'chatcmpl-1', object: 'chat.completion.chunk', created: 1, model: body.model };
  const text = (o) => `data: ${JSON.stringify({ ...base, ...o })}\n\n`;
  const piece = text({ choices: [{ index: 0, delta: { content: 'x' } }] });
  res.writeHead(200, { 'content-type': 'text/event-stream', 'x-request-id': 'req-stream-1' });
  res.write(text({ choices: [{ index: 0, delta: { role: 'assistant', content: '' } }] }));
  let sent = 0;
  const batch = () => {
    for (let k = 0; k < 100 && sent < n; k++, sent++) res.write(piece);
    if (sent < n) return setImmediate(batch);
    res.write(text({ choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] }));
    if (body.stream_options?.include_usage) res.write(text({ choices: [], usage }));
    res.end('data: [DONE]\n\n');
  };
  setImmediate(batch);
}

function stream(res, body) {
  if (Number.isInteger(body.chunks) && body.chunks > 0 && !body.tools) return streamLong(res, body, body.chunks);
  res.writeHead(200, { 'content-type': 'text/event-stream', 'x-request-id': 'req-stream-1' });
  const base = { id: 'chatcmpl-1', object: 'chat.completion.chunk', created: 1, model: body.model };
  const ev = (o) => res.write(`data: ${JSON.stringify({ ...base, ...o })}\n\n`);
  if (body.model === 'hold-after-first') {
    ev({ choices: [{ index: 0, delta: { role: 'assistant', content: 'Один ' } }] });
    held.push(() => {
      ev({ choices: [{ index: 0, delta: { content: 'два три' } }] });
      ev({ choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] });
      res.end('data: [DONE]\n\n');
    });
    return;
  }
  if (body.tools) {
    ev({ choices: [{ index: 0, delta: { role: 'assistant', tool_calls: [{ index: 0, id: 'call_1', type: 'function',
      function: { name: body.tools[0].function.name, arguments: '' } }] } }] });
    ev({ choices: [{ index: 0, delta: { tool_calls: [{ index: 0, function: { arguments: '{"path":' } }] } }] });
    ev({ choices: [{ index: 0, delta: { tool_calls: [{ index: 0, function: { arguments: '"a.txt"}' } }] } }] });
    ev({ choices: [{ index: 0, delta: {}, finish_reason: 'tool_calls' }] });
  } else {
    const n = body.chunks || 3;
    ev({ choices: [{ index: 0, delta: { role: 'assistant', content: '' } }] });
    for (let i = 0; i < n; i++) ev({ choices: [{ index: 0, delta: { content: n === 3 ? ['Один ', 'два ', 'три'][i] : 'x' } }] });
    if (body.model === 'break-mid-stream') { setTimeout(() => res.socket.destroy(), 300); return; }
    ev({ choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] });
  }
  if (body.stream_options?.include_usage) ev({ choices: [], usage });
  res.end('data: [DONE]\n\n');
}

const api = https.createServer({
  key: fs.readFileSync(path.join(dir, 'srv.key')),
  cert: fs.readFileSync(path.join(dir, 'srv.pem')),
}, async (req, res) => {
  if (req.method === 'OPTIONS') {
    res.writeHead(204, CORS);
    return res.end();
  }
  const text = await readBody(req);
  requests.push({ method: req.method, url: req.url, headers: req.headers, body: text });
  const url = new URL(req.url, 'https://127.0.0.1');
  if (req.headers.authorization !== 'Bearer sk-test') return send(res, 401, { error: { message: 'bad key' } }, CORS);
  let parsed = null;
  try {
    parsed = req.method === 'POST' && text ? JSON.parse(text) : null;
  } catch {
    parsed = null;
  }
  if (parsed && typeof parsed.model === 'string' && parsed.model.startsWith('chat-')) {
    if (url.pathname === '/v1/chat/completions') return streamCompatible(res, parsed, CORS);
    if (url.pathname === '/v1/responses') return streamResponses(res, parsed, CORS);
  }
  if (url.pathname === '/v1/models' && req.headers.origin)
    return send(res, 200, { object: 'list', data: [{ id: 'chat-cloud', object: 'model', context_length: 128000 }] }, CORS);
  if (url.pathname === '/v1/models') return send(res, 200, { object: 'list', data: [{ id: 'model-a', object: 'model' }] });
  if (url.pathname === '/v1/redirect') return send(res, 302, '', { location: 'https://example.invalid/' });
  if (url.pathname === '/v1/chat/completions' && req.method === 'POST') {
    const body = JSON.parse(text);
    if (body.stream) return stream(res, body);
    return send(res, 200, { id: 'chatcmpl-2', object: 'chat.completion', created: 1, model: body.model,
      choices: [{ index: 0, message: { role: 'assistant', content: 'Готово' }, finish_reason: 'stop' }], usage },
    { 'x-request-id': 'req-whole-1' });
  }
  send(res, 404, { error: { message: 'no route' } });
});

const control = http.createServer(async (req, res) => {
  await readBody(req);
  if (req.url === '/__control/requests') return send(res, 200, requests);
  if (req.url === '/__control/connections') return send(res, 200, seen);
  if (req.url === '/__control/release') {
    held.splice(0).forEach((rest) => rest());
    return send(res, 200, {});
  }
  send(res, 404, {});
});

api.on('connection', () => { seen.connections += 1; });
api.on('secureConnection', () => { seen.handshakes += 1; });

control.listen(0, '127.0.0.1', () => api.listen(0, '127.0.0.1', () => {
  console.log(`PORT ${control.address().port}`);
  console.log(`TLS ${api.address().port}`);
}));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
