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
  },
};

function answer(res, status, body, headers = {}) {
  res.writeHead(status, headers);
  res.end(body);
}

function reply(res, msg, result) {
  const body = JSON.stringify({ jsonrpc: '2.0', id: msg.id, result });
  const headers = { 'Mcp-Session-Id': `s-${state.session}` };
  if (!state.control.sse) return answer(res, 200, body, { ...headers, 'Content-Type': 'application/json' });
  const events = `event: message\ndata: {"jsonrpc":"2.0","method":"notifications/progress"}\n\n` +
    `data: {"jsonrpc":"2.0","id":"other","result":{}}\n\nevent: message\ndata: ${body}\n\n`;
  return answer(res, 200, events, { ...headers, 'Content-Type': 'text/event-stream' });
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
  switch (msg.method) {
    case 'initialize':
      state.session += 1;
      return reply(res, msg, { protocolVersion: '2024-11-05', serverInfo: { name: 'fake-http' } });
    case 'tools/list': return reply(res, msg, { tools: [{ name: 'echo' }] });
    case 'tools/call':
      if (msg.params.name === 'slow') return setTimeout(() => reply(res, msg, { late: true }), c.slowMs);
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
