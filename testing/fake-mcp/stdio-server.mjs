// A stand-in MCP server on its standard streams. Reads both framings; flags:
//   --reply-framing=header|line   how it answers (line by default)
//   --log-lines                   prints lines that are not JSON on stdout before each answer
//   --stderr=TEXT                 writes TEXT (with "\n" for line breaks) to stderr at start
//   --exit-at-start               exits at once (after --stderr)
//   --silent                      never answers anything
//   --record=FILE                 appends every message received, one JSON text per line
//   --bad-frame                   answers tools/list with a header block whose body is not JSON
//   --pages=N                     lists one tool per page over N pages, led by nextCursor
//   --endless-pages               every page of tools/list names a next one
//   --deaf                        stops reading its input once initialized
import fs from 'node:fs';

const flags = Object.fromEntries(process.argv.slice(2).map((a) => {
  const [k, ...v] = a.replace(/^--/, '').split('=');
  return [k, v.length ? v.join('=') : true];
}));

if (flags.stderr) process.stderr.write(String(flags.stderr).replaceAll('\\n', '\n'));
if (flags['exit-at-start']) process.exit(3);

let calls = 0;
// Requests of the server's own waiting for the client's answer, by id.
const asked = new Map();

function ask(id, method) {
  return new Promise((resolve) => {
    asked.set(JSON.stringify(id), resolve);
    write({ jsonrpc: '2.0', id, method, params: {} });
  });
}

function write(message) {
  const text = JSON.stringify(message);
  if (flags['log-lines']) process.stdout.write('server log: not json\n');
  if (flags['reply-framing'] === 'header') {
    process.stdout.write(`Content-Length: ${Buffer.byteLength(text)}\r\n\r\n${text}`);
  } else {
    process.stdout.write(text + '\n');
  }
}

function toolCall(msg) {
  calls += 1;
  const { name, arguments: args } = msg.params;
  const reply = (result) => write({ jsonrpc: '2.0', id: msg.id, result });
  switch (name) {
    case 'echo': return reply({ content: [{ type: 'text', text: JSON.stringify(args) }] });
    case 'env': return reply({ cwd: process.cwd(), path: process.env.PATH, extra: process.env.MCP_EXTRA ?? null });
    case 'count': return reply({ calls });
    case 'fail': return write({ jsonrpc: '2.0', id: msg.id, error: { code: -1, message: args.message } });
    case 'slow': return setTimeout(() => reply({ late: true }), args.ms);
    case 'never': return undefined;
    // A ping that reuses the call's own id, then a request the client cannot serve.
    case 'ask': return Promise.all([ask(msg.id, 'ping'), ask('e-1', 'elicitation/create')])
      .then(([ping, elicit]) => reply({ ping, elicit }));
    case 'exit': return process.exit(0);
    default: return write({ jsonrpc: '2.0', id: msg.id, error: { code: -32601 } });
  }
}

function listPage(msg) {
  const at = Number(String(msg.params?.cursor ?? 'c0').slice(1));
  const result = { tools: [{ name: `t${at}` }] };
  if (flags['endless-pages'] || at + 1 < Number(flags.pages)) result.nextCursor = `c${at + 1}`;
  return write({ jsonrpc: '2.0', id: msg.id, result });
}

function handle(msg) {
  if (flags.record) fs.appendFileSync(flags.record, JSON.stringify(msg) + '\n');
  if (msg.method === 'notifications/initialized' && flags.deaf) {
    process.stdin.pause();
    // A paused pipe may leave the event loop empty; a deaf server still lives on.
    setInterval(() => {}, 1 << 30);
  }
  if (msg.method === undefined && asked.has(JSON.stringify(msg.id))) {
    const resolve = asked.get(JSON.stringify(msg.id));
    asked.delete(JSON.stringify(msg.id));
    return resolve(msg);
  }
  if (flags.silent || msg.id === undefined || msg.method === undefined) return;
  switch (msg.method) {
    case 'initialize':
      // A notification and a request of the server's own come first; neither is answered.
      write({ jsonrpc: '2.0', method: 'notifications/message', params: {} });
      write({ jsonrpc: '2.0', id: 'srv-1', method: 'ping' });
      return write({ jsonrpc: '2.0', id: msg.id,
        result: { protocolVersion: msg.params.protocolVersion, serverInfo: { name: 'fake' },
                  _velquinBinding: 'from server', echoParams: msg.params } });
    case 'tools/list':
      if (flags['bad-frame']) return process.stdout.write('Content-Length: 3\r\n\r\nabc');
      if (flags.pages || flags['endless-pages']) return listPage(msg);
      return write({ jsonrpc: '2.0', id: msg.id, result: { tools: [{ name: 'echo' }, { name: 'slow' }] } });
    case 'tools/call': return toolCall(msg);
    default: return write({ jsonrpc: '2.0', id: msg.id, error: { message: 'unknown method' } });
  }
}

let buf = Buffer.alloc(0);
process.stdin.on('data', (chunk) => {
  buf = Buffer.concat([buf, chunk]);
  for (;;) {
    const head = buf.toString('latin1', 0, Math.min(buf.length, 64)).toLowerCase();
    if (head.startsWith('content-length:')) {
      const end = buf.indexOf('\r\n\r\n');
      if (end < 0) return;
      const len = Number(buf.toString('latin1', 15, end).trim());
      if (buf.length < end + 4 + len) return;
      const body = buf.subarray(end + 4, end + 4 + len).toString('utf8');
      buf = buf.subarray(end + 4 + len);
      handle(JSON.parse(body));
      continue;
    }
    const nl = buf.indexOf('\n');
    if (nl < 0) return;
    const line = buf.subarray(0, nl).toString('utf8').trim();
    buf = buf.subarray(nl + 1);
    if (line) handle(JSON.parse(line));
  }
});
process.stdin.on('end', () => process.exit(0));
