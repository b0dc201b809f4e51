// A stand-in for the telemetry endpoint. Loopback only. Prints "PORT <n>" and ends when its
// standard input closes.
//
//   POST <any path>          recorded, then answered as the switches say
//   POST /__control          JSON merged over the switches below
//   GET  /__control/requests what it received, oldest first ({method, path, headers, body})
//
// Switches:
//   status   status of the answer (200)
//   body     text of the answer's body ('{"accepted":true}'); "" sends none
//   silent   accept the request and never answer
import http from 'node:http';
import { sendJson as send, serveControl } from '../control-route.mjs';

const state = { requests: [], control: { status: 200, body: '{"accepted":true}', silent: false } };

const server = http.createServer((req, res) => {
  let body = '';
  req.setEncoding('utf8');
  req.on('data', (d) => (body += d));
  req.on('end', () => {
    const path = new URL(req.url, 'http://127.0.0.1').pathname;
    if (serveControl(req, res, path, body, state)) return;
    state.requests.push({ method: req.method, path: req.url, headers: req.headers, body });
    const c = state.control;
    if (c.silent) return;
    if (c.body === '') {
      res.writeHead(c.status);
      return res.end();
    }
    res.writeHead(c.status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(c.body) });
    res.end(c.body);
  });
});

server.listen(0, '127.0.0.1', () => console.log(`PORT ${server.address().port}`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
