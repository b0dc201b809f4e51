// A loopback stand-in of the model API the real Codex CLI speaks (POST /v1/responses, streamed as
// server-sent events), for runs of `codex app-server` with its model provider set to this server.
// It plans each answer from the conversation it is sent:
//   - the last user message "run: CMD": call the shell tool (exec_command) with CMD;
//   - "tool: NAME {json}": call the MCP tool whose name ends in NAME with those arguments;
//   - once a call's output is in the conversation: say "Готово: " and its exit line (or the last line);
//   - anything else: answer "Ответ модели: " and the message, in three pieces.
// Prints "PORT <port>"; GET /__control/requests lists the request bodies; ends when stdin closes.
import http from 'node:http';

const requests = [];

function send(res, status, body) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(body));
}

function textOf(content) {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  return content.map((p) => (typeof p?.text === 'string' ? p.text : '')).join('');
}

// The items after the last user message: what the model already did in this turn.
function lastTurn(input) {
  let at = -1;
  input.forEach((item, i) => {
    if (item?.type === 'message' && item.role === 'user') at = i;
  });
  return { user: at >= 0 ? textOf(input[at].content) : '', after: input.slice(at + 1) };
}

function mcpTool(tools, name) {
  for (const t of tools) {
    if (t.type === 'function' && (t.name === name || t.name?.endsWith(`__${name}`))) return { name: t.name };
    if (t.type === 'namespace' && Array.isArray(t.tools)) {
      const inner = t.tools.find((x) => x.name === name || x.name?.endsWith(`__${name}`));
      if (inner) return { name: inner.name, namespace: t.name };
    }
  }
  return null;
}

function plan(body) {
  const { user, after } = lastTurn(Array.isArray(body.input) ? body.input : []);
  const output = after.find((i) => i?.type === 'function_call_output' || i?.type === 'custom_tool_call_output');
  if (output) {
    const parts = Array.isArray(output.output) ? output.output : [output.output];
    const text = parts.map((p) => (typeof p === 'string' ? p : typeof p?.text === 'string' ? p.text : JSON.stringify(p))).join('\n');
    const lines = text.split('\n').map((l) => l.trim()).filter(Boolean);
    // Outputs lead with a header (wall time, "Output:"); a shell call's exit line says what happened,
    // and a tool's result comes last.
    const line = lines.find((l) => /exited with code/i.test(l)) ?? lines.at(-1) ?? '';
    return { text: `Готово: ${line.slice(0, 300)}` };
  }
  const run = /^run:\s*(.+)$/s.exec(user.trim());
  if (run) return { call: { name: 'exec_command', arguments: JSON.stringify({ cmd: run[1] }) } };
  const tool = /^tool:\s*(\S+)\s*(.*)$/s.exec(user.trim());
  if (tool) {
    const found = mcpTool(body.tools ?? [], tool[1]);
    if (!found) return { text: `Нет инструмента ${tool[1]}` };
    return { call: { ...found, arguments: tool[2] || '{}' } };
  }
  return { text: `Ответ модели: ${user}` };
}

function stream(res, body) {
  const n = requests.length;
  const id = `resp_${n}`;
  res.writeHead(200, { 'content-type': 'text/event-stream' });
  const ev = (type, o) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...o })}\n\n`);
  ev('response.created', { response: { id } });
  const p = plan(body);
  if (p.call) {
    const item = { type: 'function_call', id: `fc_${n}`, call_id: `call_${n}`, name: p.call.name, arguments: p.call.arguments };
    if (p.call.namespace) item.namespace = p.call.namespace;
    ev('response.output_item.added', { output_index: 0, item: { ...item, arguments: '' } });
    ev('response.output_item.done', { output_index: 0, item });
  } else {
    const msg = `msg_${n}`;
    const pieces = [p.text.slice(0, 4), p.text.slice(4, 12), p.text.slice(12)].filter(Boolean);
    ev('response.output_item.added', { output_index: 0, item: { type: 'message', role: 'assistant', id: msg, content: [] } });
    for (const delta of pieces) ev('response.output_text.delta', { item_id: msg, output_index: 0, content_index: 0, delta });
    ev('response.output_item.done', {
      output_index: 0,
      item: { type: 'message', role: 'assistant', id: msg, content: [{ type: 'output_text', text: p.text }] },
    });
  }
  ev('response.completed', { response: { id, usage: { input_tokens: 10, output_tokens: 5, total_tokens: 15 } } });
  res.end();
}

const server = http.createServer((req, res) => {
  const parts = [];
  req.on('data', (c) => parts.push(c));
  req.on('end', () => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/__control/requests') return send(res, 200, requests);
    if (req.method === 'POST' && url.pathname.endsWith('/responses')) {
      let body;
      try {
        body = JSON.parse(Buffer.concat(parts).toString('utf8'));
      } catch {
        return send(res, 400, { error: { message: 'bad json' } });
      }
      requests.push(body);
      return stream(res, body);
    }
    if (url.pathname.endsWith('/models')) return send(res, 200, { models: [] });
    send(res, 404, { error: { message: `no route ${req.method} ${url.pathname}` } });
  });
});

server.listen(0, '127.0.0.1', () => console.log(`PORT ${server.address().port}`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
