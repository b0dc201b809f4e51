// A stand-in for the local runtime's release manifests and their artifact host. Loopback only.
// It prints "PORT <n>" and ends when its standard input closes.
//
//   GET  /release-manifests/<channel>.json   the channel's manifest (any channel name)
//   GET  /desktop/download/runtime/<channel>.json   the same, as the download page serves it
//   GET  /artifacts/<name>                    runtime-<variant>, worker-<variant>, doctor
//   POST /__control                           JSON merged over the switches below
//   GET  /__control/requests                  what it received, oldest first
//
// The runtime artifacts are testing/fake-runtime/quorvanta-runtime with a line naming their variant
// and version, so that each variant has bytes (and a digest) of its own; the Vulkan one fails to
// start as a build without the Vulkan loader does (see the stand-in runtime). The doctor is
// testing/fake-doctor/quorvanta-doctor.
//
// Switches (also as flags --version V, --port N):
//   version         the release's runtimeVersion ("1.2.0")
//   variants        runtime variants listed, in manifest order (["cpu", "vulkan"])
//   platform, arch  of every artifact ("linux", "x64")
//   worker          list a worker per variant (true)
//   doctor          name the diagnostics tool on the runtime entries (true)
//   corrupt         artifact names whose bytes differ from their digest ([])
//   omitDigest      artifact names listed without a digest ([])
//   status          {artifact name: HTTP status} ({})
//   manifestStatus  status of the manifest answers (200)
//   stallAfter      {artifact name: bytes sent before the answer stalls for good} ({})
//   chunked         send artifacts without Content-Length (false)
//   slow            {artifact name: ms between 16 KiB pieces} ({})
import http from 'node:http';
import { sendJson as send, serveControl } from '../control-route.mjs';
import crypto from 'node:crypto';
import fs from 'node:fs';

const here = new URL('.', import.meta.url);
const runtimeSource = fs.readFileSync(new URL('../fake-runtime/quorvanta-runtime', here));
const doctorSource = fs.readFileSync(new URL('../fake-doctor/quorvanta-doctor', here));

const state = {
  requests: [],
  control: {
    version: '1.2.0',
    variants: ['cpu', 'vulkan'],
    platform: 'linux',
    arch: 'x64',
    worker: true,
    doctor: true,
    corrupt: [],
    omitDigest: [],
    status: {},
    manifestStatus: 200,
    stallAfter: {},
    chunked: false,
    slow: {},
  },
};

function artifactBytes(name) {
  const c = state.control;
  const [kind, variant] = name.split('-');
  let bytes;
  if (kind === 'runtime') bytes = Buffer.concat([runtimeSource, Buffer.from(`\n// variant: ${variant}\n// release: ${c.version}\n`)]);
  else if (kind === 'worker') bytes = Buffer.from(`quorvanta-worker ${c.version} ${variant}\n`);
  else if (kind === 'doctor') bytes = doctorSource;
  else return null;
  // a payload large enough to need several pieces, as a real executable does
  if (kind !== 'doctor') bytes = Buffer.concat([bytes, Buffer.from(`// ${'x'.repeat(96)}\n`.repeat(2048))]);
  return bytes;
}

const sha = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

function manifest(base) {
  const c = state.control;
  const entry = (name, extra = {}) => {
    const e = { platform: c.platform, arch: c.arch, url: `${base}/artifacts/${name}`, ...extra };
    if (!c.omitDigest.includes(name)) e.sha256 = sha(artifactBytes(name));
    return e;
  };
  const artifacts = [];
  for (const variant of c.variants) {
    const extra = { kind: 'runtime', variant };
    if (c.doctor) {
      const doctor = artifactBytes('doctor');
      Object.assign(extra, { doctorUrl: `${base}/artifacts/doctor`, doctorSize: doctor.length });
      if (!c.omitDigest.includes('doctor')) extra.doctorSha256 = sha(doctor);
    }
    artifacts.push(entry(`runtime-${variant}`, extra));
    if (c.worker) artifacts.push(entry(`worker-${variant}`, { kind: 'worker', variant }));
  }
  return {
    runtimeVersion: c.version,
    releasedAt: '2026-11-20T10:00:00Z',
    critical: false,
    notes: `Quorvanta runtime ${c.version}`,
    artifacts,
  };
}

function serveArtifact(res, name) {
  const c = state.control;
  let bytes = artifactBytes(name);
  if (!bytes) return send(res, 404, { error: 'no such artifact' });
  if (c.status[name] && c.status[name] !== 200) return send(res, c.status[name], { error: 'unavailable' });
  if (c.corrupt.includes(name)) {
    bytes = Buffer.from(bytes);
    bytes[bytes.length - 2] ^= 0x01;
  }
  const headers = { 'Content-Type': 'application/octet-stream' };
  if (!c.chunked) headers['Content-Length'] = bytes.length;
  res.writeHead(200, headers);
  const stall = c.stallAfter[name];
  if (stall != null) {
    // hold the connection open with nothing more to say
    res.write(bytes.subarray(0, stall));
    return;
  }
  const pause = c.slow[name];
  if (!pause) return res.end(bytes);
  let at = 0;
  const next = () => {
    if (at >= bytes.length) return res.end();
    res.write(bytes.subarray(at, at + 16384));
    at += 16384;
    setTimeout(next, pause);
  };
  next();
}

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (d) => (body += d));
  req.on('end', () => {
    const path = new URL(req.url, 'http://127.0.0.1').pathname;
    if (serveControl(req, res, path, body, state)) return;
    state.requests.push({ method: req.method, path: req.url, headers: req.headers });
    const base = `http://127.0.0.1:${server.address().port}`;
    const channel = /^\/(?:release-manifests|desktop\/download\/runtime)\/([^/]+)\.json$/.exec(path);
    if (req.method === 'GET' && channel) {
      const status = state.control.manifestStatus;
      return status === 200 ? send(res, 200, manifest(base)) : send(res, status, { error: 'manifest unavailable' });
    }
    const artifact = /^\/artifacts\/([a-z]+(?:-[a-z]+)?)$/.exec(path);
    if (req.method === 'GET' && artifact) return serveArtifact(res, artifact[1]);
    send(res, 404, { error: 'not found' });
  });
});

const argv = process.argv.slice(2);
let port = 0;
for (let i = 0; i < argv.length; i++) {
  if (argv[i] === '--port') port = Number(argv[++i]);
  else if (argv[i] === '--version') state.control.version = argv[++i];
}

server.listen(port, '127.0.0.1', () => console.log(`PORT ${server.address().port}`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
