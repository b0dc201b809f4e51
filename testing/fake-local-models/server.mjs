// A stand-in for the local model servers on plain loopback http: an LM Studio-style model list
// (/api/v0/models, /v1/models) with OpenAI-compatible chat streams, and an Ollama-style server
// (/api/tags, /api/show, /api/ps, NDJSON /api/chat), and /v1/responses for the Responses dialect. Answers follow fake-openai/chat-script.mjs.
// Prints "PORT <n>"; GET /__control/requests lists the chat requests it received (bodies parsed).
// The Ollama side also lists vision models (see vision.mjs): an Ollama chat with images is answered
// by that script.
// With --plain the servers list one plain chat model ("plain-chat-7b"), which answers every request with
// text and never with the JSON of a task run's contract or review (see chat-script.mjs).
// With --shapes the servers cannot hold a model to a schema: a task run's contract and review are
// written as real models write them (prose around the JSON, a fence, a missing field, a rejecting
// review, plain text: chat-script.mjs's CONTROL_SHAPES), whatever answer format the request asks for,
// and a request can name a case whose answers are wrong in content (fake-openai/wrong-answers.mjs).
// --pace <ms> (or POST /__control {"paceMs": n}, 0 for none) streams every answer one piece per n ms, as a
// slow model does; POST /__control {"shapes": true|false} switches the shapes.
// POST /__control {"thinkMs": [min, max]} (or one number, 0 for none) holds every chat answer that long
// before it starts, drawn anew for each, as a model takes its time to read the request and think.
// POST /__control {"hold": true} holds every chat answer before it starts until {"hold": false} lets
// them all go: a model still thinking for as long as a test needs it to, whatever the machine's speed.
// --continues (or POST /__control {"continues": true|false}) makes the models go on from a trailing
// assistant turn, as some servers do; without it a model asked again writes its reply from the start.
// Each request listed records when it came (receivedAt), when its first byte and first piece left
// (firstByteAt, firstPieceAt), when its answer ended or the client went away (answeredAt) and how many
// pieces it streamed (pieces).
// Usage: node server.mjs [port] [--plain] [--shapes] [--continues] [--pace <ms>]
import http from 'node:http';
import { CORS, readBody, sendJson, streamCompatible, streamOllama, streamResponses } from '../fake-openai/chat-script.mjs';
import { VISION_MODELS, hasImages, showAnswer, streamVision } from './vision.mjs';

const requests = [];
const now = () => performance.timeOrigin + performance.now();
const args = process.argv.slice(2);
const plain = args.includes('--plain');
const paceAt = args.indexOf('--pace');
const control = { shapes: args.includes('--shapes'), continues: args.includes('--continues'), paceMs: paceAt >= 0 ? Number(args[paceAt + 1]) || 0 : 0, thinkMs: [0, 0], hold: false };
// the answers held back while `hold` is on, each let go when it is switched off
const held = [];
const port = Number(args.find((a, i) => /^\d+$/.test(a) && (paceAt < 0 || i !== paceAt + 1)) ?? 0);
const MODELS = plain ? ['plain-chat-7b'] : ['chat-local-7b', 'chat-local-32b'];
const visionModels = plain ? [] : Object.keys(VISION_MODELS);

const server = http.createServer(async (req, res) => {
  if (req.method === 'OPTIONS') {
    res.writeHead(204, CORS);
    return res.end();
  }
  const text = await readBody(req);
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname === '/__control/requests') return sendJson(res, 200, requests, CORS);
  if (url.pathname === '/__control' && req.method === 'POST') {
    const asked = parsedOr(text, null);
    if (!asked || typeof asked !== 'object') return sendJson(res, 400, { error: 'a JSON object' }, CORS);
    if (Number.isFinite(asked.paceMs) && asked.paceMs >= 0) control.paceMs = asked.paceMs;
    if (typeof asked.shapes === 'boolean') control.shapes = asked.shapes;
    if (typeof asked.continues === 'boolean') control.continues = asked.continues;
    const think = thinkBounds(asked.thinkMs);
    if (think) control.thinkMs = think;
    if (typeof asked.hold === 'boolean') control.hold = asked.hold;
    if (!control.hold) held.splice(0).forEach((go) => go());
    return sendJson(res, 200, control, CORS);
  }
  let body = {};
  try {
    body = text ? JSON.parse(text) : {};
  } catch {
    return sendJson(res, 400, { error: { message: 'bad json' } }, CORS);
  }
  // wall-clock times with sub-millisecond parts, for benchmarks that time the client between requests
  const entry = { url: url.pathname, headers: req.headers, body, receivedAt: now(), pieces: 0 };
  if (req.method === 'POST') {
    requests.push(entry);
    const write = res.write.bind(res);
    res.write = (...a) => {
      entry.firstByteAt ??= now();
      return write(...a);
    };
    res.on('finish', () => (entry.answeredAt = now()));
    // a client that goes away ends the answer too
    res.on('close', () => (entry.answeredAt ??= now()));
  }
  const options = {
    shapes: control.shapes,
    continues: control.continues,
    paceMs: control.paceMs,
    onPiece: () => {
      entry.pieces += 1;
      entry.firstPieceAt ??= now();
    },
  };
  if (req.method === 'POST' && CHAT_PATHS.has(url.pathname)) {
    await think();
    if (control.hold) await new Promise((go) => held.push(go));
  }
  switch (url.pathname) {
    case '/api/v0/models':
      return sendJson(res, 200, { object: 'list', data: MODELS.map((id, i) => ({ id, object: 'model', type: 'llm', state: i === 0 ? 'loaded' : 'not-loaded', max_context_length: 32768 })) }, CORS);
    case '/v1/models':
      return sendJson(res, 200, { object: 'list', data: MODELS.map((id) => ({ id, object: 'model' })) }, CORS);
    case '/v1/chat/completions':
      return streamCompatible(res, body, CORS, options);
    case '/v1/responses':
      return streamResponses(res, body, CORS, options);
    case '/api/tags':
      return sendJson(res, 200, { models: [...MODELS, ...visionModels].map((m) => ({ name: m, model: m, size: 4_500_000_000, details: { parameter_size: '7B', quantization_level: 'Q4_K_M' } })) }, CORS);
    case '/api/show': {
      const shown = showAnswer(body.model);
      return sendJson(res, shown.status, shown.body, CORS);
    }
    case '/api/ps':
      return sendJson(res, 200, { models: [] }, CORS);
    case '/api/chat':
      if (hasImages(body)) return streamVision(res, body);
      return streamOllama(res, body, options);
    default:
      return sendJson(res, 404, { error: { message: 'no route' } }, CORS);
  }
});

const CHAT_PATHS = new Set(['/v1/chat/completions', '/v1/responses', '/api/chat']);

function thinkBounds(given) {
  const [lo, hi] = Array.isArray(given) ? given : [given, given];
  return Number.isFinite(lo) && Number.isFinite(hi) && lo >= 0 && hi >= lo ? [lo, hi] : null;
}

function think() {
  const [lo, hi] = control.thinkMs;
  const ms = lo + Math.random() * (hi - lo);
  return ms > 0 ? new Promise((r) => setTimeout(r, ms)) : Promise.resolve();
}

function parsedOr(text, fallback) {
  try {
    return JSON.parse(text);
  } catch {
    return fallback;
  }
}

server.listen(port, '127.0.0.1', () => console.log(`PORT ${server.address().port}`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
