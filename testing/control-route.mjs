// The steering routes the loopback stand-ins share: POST /__control merges a JSON object over the
// stand-in's switches, GET /__control/requests lists what it received, oldest first.

export function sendJson(res, status, body) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

/** Answers a steering request and returns true, or returns false for any other request.
 *  `reply` gives what a merge answers (the switches as they now stand, by default). */
export function serveControl(req, res, path, body, state, reply = () => state.control) {
  if (req.method === 'GET' && path === '/__control/requests') {
    sendJson(res, 200, state.requests);
    return true;
  }
  if (req.method !== 'POST' || path !== '/__control') return false;
  try {
    Object.assign(state.control, JSON.parse(body || '{}'));
  } catch {
    sendJson(res, 400, { error: 'invalid JSON' });
    return true;
  }
  sendJson(res, 200, reply());
  return true;
}
