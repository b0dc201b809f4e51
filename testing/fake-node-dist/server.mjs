// A stand-in for the Node.js distribution site, on one loopback port: the release index, each
// release's checksum list and its Linux archive, built here as a gzip-compressed tar. It prints
// "PORT <n>" on start and ends when its standard input closes.
//
//   GET  /dist/index.json                  the release index
//   GET  /dist/<version>/SHASUMS256.txt    the checksums of the release's files
//   GET  /dist/<version>/<archive>         the archive
//   POST /__control                        JSON merged over the switches below
//   GET  /__control/requests               what it received, oldest first
//
// Switches:
//   index      the index (default: one LTS release, v20.11.1, under a non-LTS v21.6.0)
//   entries    the archive's entries for every release: [{ name, text?, mode?, link? }], names
//              relative to the archive; "{folder}" stands for node-<version>-linux-x64 and
//              "{version}" for the version. Default: a bin/node that prints the version and a
//              bin/npx link into lib/.
//   realNode   bin/node runs this machine's node instead (a private copy that works)
//   shasums    when set, served as every checksum list instead of the computed one
//   wrongSum   publish a checksum that does not match the archive
//   status     { "index" | "shasums" | "archive": status } for those answers
//   cutAfter   announce the whole archive, send that many bytes, then drop the connection
import http from 'node:http';
import crypto from 'node:crypto';
import zlib from 'node:zlib';

const state = {
  requests: [],
  control: {
    index: [
      { version: 'v21.6.0', lts: false, date: '2024-01-14' },
      { version: 'v20.11.1', lts: 'Iron', date: '2024-02-14' },
    ],
    entries: null,
    realNode: false,
    shasums: null,
    wrongSum: false,
    status: {},
    cutAfter: null,
  },
};

function defaultEntries() {
  const node = state.control.realNode
    ? `#!/bin/sh\nexec '${process.execPath}' "$@"\n`
    : '#!/bin/sh\necho {version}\n';
  return [
    { name: '{folder}/' },
    { name: '{folder}/bin/' },
    { name: '{folder}/bin/node', text: node, mode: 0o755 },
    { name: '{folder}/bin/npx', link: '../lib/node_modules/npm/bin/npx-cli.js' },
    { name: '{folder}/lib/node_modules/npm/bin/npx-cli.js', text: '#!/usr/bin/env node\n', mode: 0o755 },
    { name: '{folder}/LICENSE', text: 'MIT\n' },
  ];
}

// One 512-byte ustar header; names up to 100 bytes, or split into prefix and name.
function header(name, { size = 0, mode = 0o644, type = '0', link = '' }) {
  const h = Buffer.alloc(512);
  let prefix = '';
  if (Buffer.byteLength(name) > 100) {
    const cut = name.lastIndexOf('/', 155);
    prefix = name.slice(0, cut);
    name = name.slice(cut + 1);
  }
  h.write(name, 0, 100);
  h.write(mode.toString(8).padStart(7, '0') + '\0', 100);
  h.write('0000000\0', 108);
  h.write('0000000\0', 116);
  h.write(size.toString(8).padStart(11, '0') + '\0', 124);
  h.write(Math.floor(Date.now() / 1000).toString(8).padStart(11, '0') + '\0', 136);
  h.write('        ', 148);
  h.write(type, 156);
  h.write(link, 157, 100);
  h.write('ustar\0', 257);
  h.write('00', 263);
  h.write(prefix, 345, 155);
  let sum = 0;
  for (const b of h) sum += b;
  h.write(sum.toString(8).padStart(6, '0') + '\0 ', 148);
  return h;
}

function tarGz(entries) {
  const parts = [];
  for (const e of entries) {
    if (e.link !== undefined) parts.push(header(e.name, { type: '2', link: e.link, mode: 0o777 }));
    else if (e.name.endsWith('/')) parts.push(header(e.name, { type: '5', mode: 0o755 }));
    else {
      const data = Buffer.from(e.text ?? '');
      parts.push(header(e.name, { size: data.length, mode: e.mode ?? 0o644 }), data, Buffer.alloc((512 - (data.length % 512)) % 512));
    }
  }
  parts.push(Buffer.alloc(1024));
  return zlib.gzipSync(Buffer.concat(parts), { level: 1 });
}

const archives = new Map();

function release(version) {
  const folder = `node-${version}-linux-x64`;
  const key = JSON.stringify([version, state.control.entries, state.control.realNode]);
  if (!archives.has(key)) {
    const fill = (t) => t.replaceAll('{folder}', folder).replaceAll('{version}', version);
    const entries = (state.control.entries ?? defaultEntries()).map((e) => ({
      ...e,
      name: fill(e.name),
      ...(e.text !== undefined ? { text: fill(e.text) } : {}),
    }));
    archives.set(key, tarGz(entries));
  }
  return { folder, archive: `${folder}.tar.gz`, bytes: archives.get(key) };
}

function shasums(version) {
  if (state.control.shasums !== null) return state.control.shasums;
  const r = release(version);
  const sum = state.control.wrongSum ? '0'.repeat(64) : crypto.createHash('sha256').update(r.bytes).digest('hex');
  return `${'a'.repeat(64)}  node-${version}-linux-arm64.tar.gz\n${sum}  ${r.archive}\n${'b'.repeat(64)}  ${r.folder}.tar.xz\n`;
}

function send(res, status, body, type = 'application/octet-stream') {
  const bytes = Buffer.isBuffer(body) ? body : Buffer.from(body);
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': bytes.length });
  if (status === 200 && state.control.cutAfter !== null && type === 'application/gzip') {
    res.write(bytes.subarray(0, state.control.cutAfter), () => res.socket?.destroy());
    return;
  }
  res.end(bytes);
}

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (d) => (body += d));
  req.on('end', () => {
    const path = new URL(req.url, 'http://127.0.0.1').pathname;
    if (req.method === 'GET' && path === '/__control/requests') return send(res, 200, JSON.stringify(state.requests), 'application/json');
    if (req.method === 'POST' && path === '/__control') {
      try {
        Object.assign(state.control, JSON.parse(body || '{}'));
      } catch {
        return send(res, 400, 'invalid JSON');
      }
      return send(res, 200, '{}', 'application/json');
    }
    state.requests.push({ method: req.method, path: req.url });
    const status = state.control.status;
    if (path === '/dist/index.json') {
      return status.index ? send(res, status.index, 'error') : send(res, 200, JSON.stringify(state.control.index), 'application/json');
    }
    const sums = path.match(/^\/dist\/([^/]+)\/SHASUMS256\.txt$/);
    if (sums) return status.shasums ? send(res, status.shasums, 'error') : send(res, 200, shasums(sums[1]), 'text/plain');
    const file = path.match(/^\/dist\/([^/]+)\/([^/]+)$/);
    if (file && file[2] === release(file[1]).archive) {
      return status.archive ? send(res, status.archive, 'error') : send(res, 200, release(file[1]).bytes, 'application/gzip');
    }
    send(res, 404, 'Not Found');
  });
});

server.listen(0, '127.0.0.1', () => console.log(`PORT ${server.address().port}`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
