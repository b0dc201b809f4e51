// A stand-in for GitHub's archive download host and raw-content host, on one loopback port.
// It prints "PORT <n>" on start and ends when its standard input closes.
//
//   GET  /<owner>/<repo>/tar.gz/<ref>                         an archive set by control
//   GET  /<owner>/<repo>/HEAD/.claude-plugin/marketplace.json a catalogue set by control
//   POST /__control                                           JSON merged over the switches below
//   GET  /__control/requests                                  what it received, oldest first
//
// Switches:
//   archives   { "owner/repo/ref": { base64 } | { zeros: N } }   anything else answers 404
//   catalogs   { "owner/repo": text }
//   status     when set, every archive and catalogue answer has this status
//   noLength   send bodies without Content-Length
import http from 'node:http';
import { serveControl } from '../control-route.mjs';

const state = { requests: [], control: { archives: {}, catalogs: {}, status: null, noLength: false } };

function send(res, status, body) {
  const bytes = Buffer.isBuffer(body) ? body : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
  const headers = { 'Content-Type': 'application/octet-stream' };
  if (!state.control.noLength) headers['Content-Length'] = bytes.length;
  res.writeHead(status, headers);
  res.end(bytes);
}

function archiveBytes(entry) {
  if (entry.zeros !== undefined) return Buffer.alloc(entry.zeros);
  return Buffer.from(entry.base64 ?? '', 'base64');
}

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (d) => (body += d));
  req.on('end', () => {
    const path = new URL(req.url, 'http://127.0.0.1').pathname;
    if (serveControl(req, res, path, body, state, () => ({}))) return;
    state.requests.push({ method: req.method, path: req.url, headers: req.headers });
    const c = state.control;
    if (c.status) return send(res, c.status, 'error page');
    const archive = path.match(/^\/([^/]+)\/([^/]+)\/tar\.gz\/(.+)$/);
    if (req.method === 'GET' && archive) {
      const entry = c.archives[`${archive[1]}/${archive[2]}/${archive[3]}`];
      return entry ? send(res, 200, archiveBytes(entry)) : send(res, 404, 'Not Found');
    }
    const catalog = path.match(/^\/([^/]+)\/([^/]+)\/HEAD\/\.claude-plugin\/marketplace\.json$/);
    if (req.method === 'GET' && catalog) {
      const text = c.catalogs[`${catalog[1]}/${catalog[2]}`];
      return text !== undefined ? send(res, 200, text) : send(res, 404, '404: Not Found');
    }
    send(res, 404, 'Not Found');
  });
});

server.listen(0, '127.0.0.1', () => console.log(`PORT ${server.address().port}`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
