// A stand-in for the maker's components manifest and the executables it names, on one loopback
// port. It prints "PORT <n>" on start and ends when its standard input closes.
//
//   GET  /desktop/download/components/stable.json   the manifest
//   GET  /desktop/download/components/<name>        an artifact (so that relative urls resolve)
//   GET  /artifacts/<name>                          the same artifact
//   POST /__control                                 JSON merged over the switches below
//   GET  /__control/requests                        what it received, oldest first
//
// Switches:
//   artifacts  { name: { text } | { base64 } | { size } }  ({ size }: that many random bytes)
//   components [{ kind, artifact, platform, arch, version, size, url, sha256 }]: the manifest's
//              entries; url defaults to /artifacts/<artifact> on this server, sha256 to the
//              artifact's digest, platform and arch to "linux" and "x64". A member set to null is
//              left out of the entry.
//   manifest       when set, served as the manifest's text instead
//   manifestStatus status of the manifest answer
//   artifactStatus status of every artifact answer
//   noLength       send artifacts without Content-Length (chunked)
//   stallAfter     send that many bytes of an artifact, then nothing (the connection stays open)
//   cutAfter       announce the whole artifact, send that many bytes, then drop the connection
//   holdAfter      send that many bytes of an artifact, then the rest once holdAfter is set to null
import http from 'node:http';
import crypto from 'node:crypto';

const state = {
  requests: [],
  port: 0,
  bytes: {},
  control: {
    artifacts: {},
    components: [],
    manifest: null,
    manifestStatus: null,
    artifactStatus: null,
    noLength: false,
    stallAfter: null,
    cutAfter: null,
    holdAfter: null,
  },
  // the rest of each held artifact, sent when the hold is lifted
  held: [],
};

function artifactBytes(spec) {
  if (spec.size !== undefined) return crypto.randomBytes(spec.size);
  if (spec.base64 !== undefined) return Buffer.from(spec.base64, 'base64');
  return Buffer.from(spec.text ?? '');
}

function applyControl(update) {
  Object.assign(state.control, update);
  if (state.control.holdAfter === null) for (const finish of state.held.splice(0)) finish();
  if (update.artifacts) {
    state.bytes = {};
    for (const [name, spec] of Object.entries(state.control.artifacts)) state.bytes[name] = artifactBytes(spec);
  }
}

function manifestText() {
  const c = state.control;
  if (c.manifest !== null) return typeof c.manifest === 'string' ? c.manifest : JSON.stringify(c.manifest);
  const components = c.components.map((e) => {
    const bytes = state.bytes[e.artifact] ?? Buffer.alloc(0);
    const entry = {
      kind: e.kind,
      platform: 'linux',
      arch: 'x64',
      url: `http://127.0.0.1:${state.port}/artifacts/${e.artifact}`,
      sha256: crypto.createHash('sha256').update(bytes).digest('hex'),
      version: '1.0.0',
      size: bytes.length,
      ...e,
    };
    delete entry.artifact;
    for (const key of Object.keys(entry)) if (entry[key] === null) delete entry[key];
    return entry;
  });
  return JSON.stringify({ components });
}

function sendArtifact(res, bytes) {
  const c = state.control;
  const headers = { 'Content-Type': 'application/octet-stream' };
  if (!c.noLength) headers['Content-Length'] = bytes.length;
  res.writeHead(200, headers);
  if (c.stallAfter !== null) {
    res.write(bytes.subarray(0, c.stallAfter));
    return; // held open: the client's stall limit ends it
  }
  if (c.holdAfter !== null) {
    const sent = c.holdAfter;
    res.write(bytes.subarray(0, sent));
    state.held.push(() => res.end(bytes.subarray(sent)));
    return;
  }
  if (c.cutAfter !== null) {
    res.write(bytes.subarray(0, c.cutAfter), () => res.socket?.destroy());
    return;
  }
  res.end(bytes);
}

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (d) => (body += d));
  req.on('end', () => {
    const path = new URL(req.url, 'http://127.0.0.1').pathname;
    if (req.method === 'GET' && path === '/__control/requests') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify(state.requests));
    }
    if (req.method === 'POST' && path === '/__control') {
      try {
        applyControl(JSON.parse(body || '{}'));
      } catch {
        res.writeHead(400);
        return res.end('invalid JSON');
      }
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end('{}');
    }
    state.requests.push({ method: req.method, path: req.url, headers: req.headers });
    const c = state.control;
    if (req.method === 'GET' && path === '/desktop/download/components/stable.json') {
      if (c.manifestStatus) {
        res.writeHead(c.manifestStatus);
        return res.end('error page');
      }
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(manifestText());
    }
    const artifact = path.match(/^\/(?:artifacts|desktop\/download\/components)\/([^/]+)$/);
    if (req.method === 'GET' && artifact && state.bytes[artifact[1]]) {
      if (c.artifactStatus) {
        res.writeHead(c.artifactStatus);
        return res.end('error page');
      }
      return sendArtifact(res, state.bytes[artifact[1]]);
    }
    res.writeHead(404);
    res.end('Not Found');
  });
});

server.listen(0, '127.0.0.1', () => {
  state.port = server.address().port;
  console.log(`PORT ${state.port}`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
