// A stand-in for GigaChat: its OAuth endpoint and its chat API (models, chat completions as
// JSON or as a server-sent event stream, function calls), over HTTPS with the certificate in
// VELQUIN_TEST_TLS_DIR (srv.key, srv.pem). Prints "PORT <control port>" and "TLS <api port>".
// Tests steer it through POST /__control on the plain control port: `script` is a list of
// replies ({status, headers, body}) the chat route gives first, one per request.
import http from 'node:http';
import https from 'node:https';
import fs from 'node:fs';
import path from 'node:path';

const dir = process.env.VELQUIN_TEST_TLS_DIR;
const state = {
  requests: [],
  issued: new Set(),
  revoked: new Set(),
  counter: 0,
  control: { script: [], oauth: null, tokenLifeMs: 1800000, answer: 'Привет, мир', chunkDelayMs: 0 },
};

function send(res, status, body, headers = {}) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'content-type': 'application/json', ...headers });
  res.end(text);
}

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  });
}

function oauth(req, res, body) {
  const auth = req.headers.authorization || '';
  if (state.control.oauth) return send(res, state.control.oauth.status, state.control.oauth.body ?? '');
  if (!auth.startsWith('Basic ') || auth.length <= 6) return send(res, 401, { message: 'no key' });
  if (!/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-a[0-9a-f]{3}-[0-9a-f]{12}$/.test(req.headers.rquid || ''))
    return send(res, 400, { message: 'bad RqUID' });
  const scope = new URLSearchParams(body).get('scope');
  const token = `tok-${++state.counter}-${scope}`;
  state.issued.add(token);
  send(res, 200, { access_token: token, expires_at: Date.now() + state.control.tokenLifeMs });
}

function completion(reqBody) {
  const wantsCall = Array.isArray(reqBody.functions) && reqBody.functions.length > 0 &&
    !(reqBody.messages || []).some((m) => m.role === 'function');
  if (wantsCall) {
    const fn = reqBody.functions[0];
    return { content: '', function_call: { name: fn.name, arguments: { path: 'a.txt' } }, finish: 'function_call' };
  }
  return { content: state.control.answer, finish: 'stop' };
}

async function chat(req, res, body) {
  const bearer = (req.headers.authorization || '').replace(/^Bearer /, '');
  const scripted = state.control.script.shift();
  if (scripted) {
    return send(res, scripted.status, scripted.body ?? '', scripted.headers || {});
  }
  if (!state.issued.has(bearer) || state.revoked.has(bearer)) return send(res, 401, { message: 'token expired' });
  let reqBody;
  try { reqBody = JSON.parse(body); } catch { return send(res, 400, { message: 'not json' }); }
  const out = completion(reqBody);
  const base = { id: 'chat-1', object: 'chat.completion', created: 1, model: reqBody.model || 'GigaChat' };
  if (!reqBody.stream) {
    const message = { role: 'assistant', content: out.content, functions_state_id: 'fs-1' };
    if (out.function_call) message.function_call = out.function_call;
    return send(res, 200, { ...base, choices: [{ index: 0, message, finish_reason: out.finish }],
      usage: { prompt_tokens: 3, completion_tokens: 4, total_tokens: 7 } });
  }
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  const events = [];
  if (out.function_call) {
    events.push({ ...base, object: 'chat.completion.chunk',
      choices: [{ index: 0, delta: { role: 'assistant', content: '', function_call: out.function_call },
        finish_reason: out.finish }] });
  } else {
    // Split the answer into pieces of a few bytes, so multi-byte characters land in two writes.
    events.push({ ...base, object: 'chat.completion.chunk', choices: [{ index: 0, delta: { role: 'assistant', content: '' } }] });
    for (const word of out.content.split(/(?<= )/))
      events.push({ ...base, object: 'chat.completion.chunk', choices: [{ index: 0, delta: { content: word } }] });
    events.push({ ...base, object: 'chat.completion.chunk', choices: [{ index: 0, delta: {}, finish_reason: 'stop' }],
      usage: { prompt_tokens: 3, completion_tokens: 4, total_tokens: 7 } });
  }
  const bytes = Buffer.from(events.map((e) => `data: ${JSON.stringify(e)}\n\n`).join('') + 'data: [DONE]\n\n');
  for (let i = 0; i < bytes.length; i += 7) {
    res.write(bytes.subarray(i, i + 7));
    if (state.control.chunkDelayMs) await new Promise((r) => setTimeout(r, state.control.chunkDelayMs));
  }
  res.end();
}

const api = https.createServer({
  key: fs.readFileSync(path.join(dir, 'srv.key')),
  cert: fs.readFileSync(path.join(dir, 'srv.pem')),
}, async (req, res) => {
  const body = await readBody(req);
  const headers = { ...req.headers };
  state.requests.push({ method: req.method, url: req.url, headers, body });
  const url = new URL(req.url, 'https://127.0.0.1');
  const p = url.pathname.replace(/^\/(api\/v1|alt\/v1)/, '');
  if (url.pathname === '/api/v2/oauth' && req.method === 'POST') return oauth(req, res, body);
  if (p === '/models' && req.method === 'GET')
    return send(res, 200, { object: 'list', data: [{ id: 'GigaChat', object: 'model', owned_by: 'salutedevices', type: 'chat' }] });
  if (p === '/chat/completions' && req.method === 'POST') return chat(req, res, body);
  send(res, 404, { message: 'no route ' + url.pathname });
});

const control = http.createServer(async (req, res) => {
  const body = await readBody(req);
  if (req.url === '/__control/requests') return send(res, 200, state.requests);
  if (req.url === '/__control' && req.method === 'POST') {
    const s = JSON.parse(body || '{}');
    if (s.revokeAll) { for (const t of state.issued) state.revoked.add(t); delete s.revokeAll; }
    Object.assign(state.control, s);
    return send(res, 200, { ok: true });
  }
  send(res, 404, {});
});

control.listen(0, '127.0.0.1', () => {
  api.listen(0, '127.0.0.1', () => {
    console.log(`PORT ${control.address().port}`);
    console.log(`TLS ${api.address().port}`);
  });
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
