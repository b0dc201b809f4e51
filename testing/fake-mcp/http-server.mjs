// A stand-in streamable-HTTP MCP server. Loopback only; prints "PORT <n>" once it listens.
// Tests steer it through POST /__control and read what it received from GET /__control/requests.
import http from 'node:http';

const state = {
  requests: [],
  session: 0,
  control: {
    sse: false,            // answer requests as an event stream led by a notification
    requireBearer: null,   // a token every POST must carry
    challenge: true,       // a refused POST carries a Bearer challenge
    lose: {},              // method -> number of times to answer 404 (session lost)
    reply: {},             // method -> {status, body, headers}: a raw answer
    slowMs: 0,             // tools/call "slow" answers after this long
    hold: false,           // event streams stay open after the reply
    pages: 0,              // tools/list gives one tool per page over this many pages
  },
};
// Requests of the server's own waiting for the client's answer, by id.
const asked = new Map();

function answer(res, status, body, headers = {}) {
  res.writeHead(status, headers);
  res.end(body);
}

function sessionHeaders() { return { 'Mcp-Session-Id': `s-${state.session}` }; }

function openStream(res) {
  if (!res.headersSent) res.writeHead(200, { ...sessionHeaders(), 'Content-Type': 'text/event-stream' });
}

function reply(res, msg, result) {
  const body = JSON.stringify({ jsonrpc: '2.0', id: msg.id, result });
  if (!state.control.sse && !res.headersSent) {
    return answer(res, 200, body, { ...sessionHeaders(), 'Content-Type': 'application/json' });
  }
  openStream(res);
  res.write(`event: message\ndata: {"jsonrpc":"2.0","method":"notifications/progress"}\n\n` +
    `data: {"jsonrpc":"2.0","id":"other","result":{}}\n\nevent: message\ndata: ${body}\n\n`);
  if (!state.control.hold) res.end();
  return undefined;
}

// Sends a request of the server's own in the call's stream and waits for the client's answer.
function ask(res, id, method) {
  openStream(res);
  return new Promise((resolve) => {
    asked.set(JSON.stringify(id), resolve);
    res.write(`data: ${JSON.stringify({ jsonrpc: '2.0', id, method, params: {} })}\n\n`);
  });
}

function listPage(res, msg) {
  const at = Number(String(msg.params?.cursor ?? 'c0').slice(1));
  const result = { tools: [{ name: `t${at}` }] };
  if (at + 1 < state.control.pages) result.nextCursor = `c${at + 1}`;
  return reply(res, msg, result);
}

function rpc(req, res, msg) {
  const c = state.control;
  if (c.requireBearer && req.headers.authorization !== `Bearer ${c.requireBearer}`) {
    const headers = c.challenge ? { 'WWW-Authenticate': 'Bearer resource_metadata="http://x/.well-known"' } : {};
    return answer(res, 401, 'unauthorized', headers);
  }
  const raw = c.reply[msg.method];
  if (raw) return answer(res, raw.status, raw.body ?? '', raw.headers ?? {});
  if (c.lose[msg.method] > 0) {
    c.lose[msg.method] -= 1;
    return answer(res, 404, 'Session not found');
  }
  if (msg.id === undefined) return answer(res, 202, '');
  if (msg.method === undefined) {
    const resolve = asked.get(JSON.stringify(msg.id));
    asked.delete(JSON.stringify(msg.id));
    answer(res, 202, '');
    return resolve?.(msg);
  }
  switch (msg.method) {
    case 'initialize':
      state.session += 1;
      return reply(res, msg, { protocolVersion: '2024-11-05', serverInfo: { name: 'fake-http' } });
    case 'tools/list':
      if (c.pages) return listPage(res, msg);
      return reply(res, msg, { tools: [{ name: 'echo' }] });
    case 'tools/call':
      if (msg.params.name === 'slow') return setTimeout(() => reply(res, msg, { late: true }), c.slowMs);
      if (msg.params.name === 'ask') {
        return ask(res, msg.id, 'ping').then((ping) => ask(res, 'e-1', 'elicitation/create')
          .then((elicit) => reply(res, msg, { ping, elicit })));
      }
      if (msg.params.name === 'fail') {
        return answer(res, 200, JSON.stringify({ jsonrpc: '2.0', id: msg.id, result: {}, error: { message: 'tool broke' } }));
      }
      return reply(res, msg, { echoed: msg.params.arguments });
    default: return answer(res, 200, JSON.stringify({ jsonrpc: '2.0', id: msg.id, error: {} }));
  }
}

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    if (req.url === '/__control' && req.method === 'POST') {
      Object.assign(state.control, JSON.parse(body || '{}'));
      return answer(res, 200, '{}');
    }
    if (req.url === '/__control/requests') return answer(res, 200, JSON.stringify(state.requests));
    let msg = null;
    try { msg = JSON.parse(body); } catch { return answer(res, 400, 'bad json'); }
    state.requests.push({ path: req.url, headers: req.headers, body: msg });
    return rpc(req, res, msg);
  });
});

server.listen(0, '127.0.0.1', () => console.log(`PORT ${server.address().port}`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
