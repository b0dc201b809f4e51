// A stand-in for the update feed and its package host. Loopback only. It makes a fresh minisign
// key on start and prints "PORT <n>" and then "PUBKEY <base64 of the public-key file>", the
// form the application's key setting takes. It ends when its standard input closes.
//
//   GET  /desktop/updates/latest.json   the feed (version, notes, pub_date, platforms)
//   GET  /packages/<name>               the package the feed names
//   POST /__control                     JSON merged over the switches below
//   GET  /__control/requests            what it received, oldest first
//
// Switches (also as flags: --version V, --package FILE, --bad-signature, --truncated,
// --feed-status N, --package-status N, --legacy-signature, --port N):
//   version        the version the feed offers ("0.0.17"; an older one to offer nothing new)
//   package        the package bytes, base64 (default: a small shell script)
//   badSignature   sign other bytes than those served
//   truncated      announce the whole length, send half, cut the connection
//   feedStatus     status of the feed answer (500 to fail it)
//   packageStatus  status of the package answer
//   prehashed      "ED" signatures over the BLAKE2b-512 hash (true) or plain "Ed" (false)
//   target         the platforms key ("linux-x86_64")
import http from 'node:http';
import { sendJson as send, serveControl } from '../control-route.mjs';
import crypto from 'node:crypto';
import fs from 'node:fs';

const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
const keyId = crypto.randomBytes(8);
const rawPublic = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
const keyIdText = Buffer.from(keyId).reverse().toString('hex').toUpperCase();
const publicKeyFile =
  `untrusted comment: minisign public key ${keyIdText}\n` +
  Buffer.concat([Buffer.from('Ed'), keyId, rawPublic]).toString('base64') + '\n';

const state = {
  requests: [],
  control: {
    version: '0.0.17',
    notes: 'Исправления и улучшения',
    pubDate: '2026-12-01T10:00:00Z',
    package: Buffer.from('#!/bin/sh\necho velquin-desktop 0.0.17\n').toString('base64'),
    badSignature: false,
    truncated: false,
    feedStatus: 200,
    packageStatus: 200,
    prehashed: true,
    target: 'linux-x86_64',
  },
};

function flags(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--version') out.version = argv[++i];
    else if (a === '--package') out.package = fs.readFileSync(argv[++i]).toString('base64');
    else if (a === '--bad-signature') out.badSignature = true;
    else if (a === '--truncated') out.truncated = true;
    else if (a === '--legacy-signature') out.prehashed = false;
    else if (a === '--feed-status') out.feedStatus = Number(argv[++i]);
    else if (a === '--package-status') out.packageStatus = Number(argv[++i]);
    else if (a === '--port') out.port = Number(argv[++i]);
  }
  return out;
}

function sign(bytes, prehashed) {
  const algorithm = prehashed ? 'ED' : 'Ed';
  const message = prehashed ? crypto.createHash('blake2b512').update(bytes).digest() : bytes;
  const signature = crypto.sign(null, message, privateKey);
  const trusted = `timestamp:${Math.floor(Date.now() / 1000)}\tfile:velquin-desktop`;
  const global = crypto.sign(null, Buffer.concat([signature, Buffer.from(trusted)]), privateKey);
  const file =
    'untrusted comment: signature from the fake update feed\n' +
    Buffer.concat([Buffer.from(algorithm), keyId, signature]).toString('base64') + '\n' +
    `trusted comment: ${trusted}\n` +
    global.toString('base64') + '\n';
  return Buffer.from(file).toString('base64');
}

function packageBytes() {
  return Buffer.from(state.control.package, 'base64');
}

function feed(base) {
  const c = state.control;
  let signed = packageBytes();
  if (c.badSignature) {
    signed = Buffer.from(signed);
    signed[0] ^= 0xff;
  }
  return {
    version: c.version,
    notes: c.notes,
    pub_date: c.pubDate,
    platforms: { [c.target]: { url: `${base}/packages/velquin-desktop-${c.version}`, signature: sign(signed, c.prehashed) } },
  };
}

function servePackage(res) {
  const c = state.control;
  if (c.packageStatus !== 200) return send(res, c.packageStatus, { error: 'package unavailable' });
  const bytes = packageBytes();
  res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': bytes.length });
  if (!c.truncated) return res.end(bytes);
  res.write(bytes.subarray(0, Math.floor(bytes.length / 2)), () => res.socket.destroy());
}

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (d) => (body += d));
  req.on('end', () => {
    const path = new URL(req.url, 'http://127.0.0.1').pathname;
    if (serveControl(req, res, path, body, state)) return;
    state.requests.push({ method: req.method, path: req.url, headers: req.headers });
    const base = `http://127.0.0.1:${server.address().port}`;
    if (req.method === 'GET' && path === '/desktop/updates/latest.json') {
      const c = state.control;
      return c.feedStatus === 200 ? send(res, 200, feed(base)) : send(res, c.feedStatus, { error: 'feed unavailable' });
    }
    if (req.method === 'GET' && path.startsWith('/packages/')) return servePackage(res);
    send(res, 404, { error: 'not found' });
  });
});

const options = flags(process.argv.slice(2));
const port = options.port ?? 0;
delete options.port;
Object.assign(state.control, options);

server.listen(port, '127.0.0.1', () => {
  console.log(`PORT ${server.address().port}`);
  console.log(`PUBKEY ${Buffer.from(publicKeyFile).toString('base64')}`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
