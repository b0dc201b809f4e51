// A stand-in for the mail services the app reaches: the Gmail REST API, the Google and Yandex OAuth
// endpoints and the Yandex login information, the maker's mail broker, a token check the test
// IMAP server asks, and a small image host. Loopback only; prints "PORT <n>" once it listens.
// Tests steer it through POST /__control and read what it received from GET /__control/requests.
import http from 'node:http';
import crypto from 'node:crypto';

const state = {
  requests: [],
  codes: new Map(),      // code -> {challenge, redirect, clientId, email}
  access: new Map(),     // access token -> email
  refresh: new Map(),    // refresh token -> email
  attempts: new Map(),   // broker attempt id -> {challenge, provider, allowSend, allowManage, claims}
  grants: new Map(),     // grant id -> {provider, email, canSend, canManage}
  control: {
    email: 'user@example.com',  // the address the providers report
    deny: false,                 // the consent page answers with error=access_denied
    expiresIn: 3600,
    noRefresh: false,
    gmail: { messages: [] },       // `unread`: a fixed count for labels/INBOX, else the INBOX messages labelled UNREAD
    fail: {},                    // path prefix -> status
    redirect: {},                // path prefix -> Location of a 302
    broker: { pendingClaims: 0, status: 'ready', grantRights: null, providers: [] },
    accountId: 7,                // the broker's account when the caller's token names none
    images: {},                  // path -> {type, size}
  },
};

const b64url = (buf) => Buffer.from(buf).toString('base64url');
const token = () => b64url(crypto.randomBytes(24));

function send(res, status, body, headers = {}) {
  const text = body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': typeof body === 'string' ? 'text/plain' : 'application/json', ...headers });
  res.end(text);
}

const bearer = (req) => (req.headers.authorization || '').replace(/^(Bearer|OAuth) /, '');

function issue(email) {
  const access = token();
  state.access.set(access, email);
  const reply = { access_token: access, expires_in: state.control.expiresIn, token_type: 'bearer' };
  if (!state.control.noRefresh) {
    const r = token();
    state.refresh.set(r, email);
    reply.refresh_token = r;
  }
  return reply;
}

function authorize(url, res) {
  const q = url.searchParams;
  // The broker's consent page: what the user sees there is the broker's business.
  if (!q.get('redirect_uri')) return send(res, 200, 'consent');
  const redirect = new URL(q.get('redirect_uri'));
  if (state.control.deny) {
    redirect.searchParams.set('error', 'access_denied');
  } else {
    const code = token();
    state.codes.set(code, { challenge: q.get('code_challenge'), redirect: q.get('redirect_uri'), clientId: q.get('client_id') });
    redirect.searchParams.set('code', code);
  }
  redirect.searchParams.set('state', q.get('state'));
  res.writeHead(302, { Location: redirect.toString() });
  res.end();
}

function tokenEndpoint(form, res) {
  if (form.get('grant_type') === 'authorization_code') {
    const entry = state.codes.get(form.get('code'));
    state.codes.delete(form.get('code'));
    const verifier = form.get('code_verifier') || '';
    const challenge = b64url(crypto.createHash('sha256').update(verifier).digest());
    if (!entry || entry.challenge !== challenge || entry.redirect !== form.get('redirect_uri'))
      return send(res, 400, { error: 'invalid_grant' });
    return send(res, 200, issue(state.control.email));
  }
  if (form.get('grant_type') === 'refresh_token') {
    const email = state.refresh.get(form.get('refresh_token'));
    if (!email) return send(res, 400, { error: 'invalid_grant' });
    const reply = issue(email);
    return send(res, 200, reply);
  }
  send(res, 400, { error: 'unsupported_grant_type' });
}

function gmailMessage(id) {
  return state.control.gmail.messages.find((m) => m.id === id);
}

function gmail(req, url, body, res) {
  if (!state.access.has(bearer(req)) && bearer(req) !== state.control.gmailToken) return send(res, 401, { error: 'unauthorized' });
  const path = url.pathname.slice('/gmail/v1/users/me/'.length);
  const q = url.searchParams;
  if (path === 'profile') return send(res, 200, { emailAddress: state.control.email });
  if (path === 'labels/INBOX') {
    const { unread, messages } = state.control.gmail;
    const counted = messages.filter((m) => (m.labelIds || []).includes('INBOX') && (m.labelIds || []).includes('UNREAD')).length;
    return send(res, 200, { id: 'INBOX', messagesUnread: typeof unread === 'number' ? unread : counted });
  }
  if (path === 'messages' && req.method === 'GET') {
    const label = q.get('labelIds');
    let list = state.control.gmail.messages.filter((m) => !label || (m.labelIds || []).includes(label));
    const start = Number(q.get('pageToken') || 0);
    const page = list.slice(start, start + Number(q.get('maxResults') || 20));
    const reply = { messages: page.map((m) => ({ id: m.id, threadId: m.threadId })) };
    if (start + page.length < list.length) reply.nextPageToken = String(start + page.length);
    if (state.control.gmail.listOverride) return send(res, 200, state.control.gmail.listOverride);
    return send(res, 200, reply);
  }
  if (path === 'messages/send' && req.method === 'POST') return gmailSend(body, res);
  const m = path.match(/^messages\/([^/]+)(?:\/(modify|trash))?$/);
  if (!m) return send(res, 404, { error: 'not found' });
  const msg = gmailMessage(m[1]);
  if (!msg) return send(res, 404, { error: 'not found' });
  if (m[2] === 'modify') {
    const change = JSON.parse(body || '{}');
    msg.labelIds = (msg.labelIds || []).filter((l) => !(change.removeLabelIds || []).includes(l)).concat(change.addLabelIds || []);
    return send(res, 200, { id: msg.id, labelIds: msg.labelIds });
  }
  if (m[2] === 'trash') {
    msg.labelIds = ['TRASH'];
    return send(res, 200, { id: msg.id });
  }
  const format = q.get('format');
  const raw = Buffer.from(msg.raw, 'utf8');
  if (format === 'metadata') {
    const headers = [];
    for (const line of msg.raw.split(/\r?\n\r?\n/)[0].split(/\r?\n(?![ \t])/)) {
      const at = line.indexOf(':');
      if (at > 0) headers.push({ name: line.slice(0, at), value: line.slice(at + 1).trim() });
    }
    return send(res, 200, { id: msg.id, labelIds: msg.labelIds, snippet: msg.snippet || '', internalDate: msg.internalDate, payload: { headers } });
  }
  if (format === 'minimal') return send(res, 200, { id: msg.id, threadId: msg.threadId, labelIds: msg.labelIds, sizeEstimate: msg.sizeEstimate ?? raw.length });
  if (format === 'raw') return send(res, 200, { id: msg.id, threadId: msg.threadId, raw: msg.rawOverride ?? raw.toString('base64url') });
  send(res, 400, { error: 'format' });
}

// Like Gmail: the recipients come from the headers, and the Bcc header never reaches a copy.
function gmailSend(body, res) {
  const request = JSON.parse(body || '{}');
  if (state.control.gmail.sendReply) return send(res, 200, state.control.gmail.sendReply);
  const bytes = Buffer.from(request.raw || '', 'base64url').toString('utf8');
  const [head, ...rest] = bytes.split('\r\n\r\n');
  const kept = head.split(/\r\n(?![ \t])/).filter((line) => !/^bcc:/i.test(line));
  const id = 'sent' + b64url(crypto.randomBytes(6));
  const threadId = request.threadId || id;
  state.control.gmail.messages.unshift({ id, threadId, labelIds: ['SENT'], raw: [kept.join('\r\n'), ...rest].join('\r\n\r\n'),
    internalDate: String(Date.now()) });
  return send(res, 200, { id, threadId, labelIds: ['SENT'] });
}

// Like the service: the account is the one the caller's session token names.
function brokerAccount(req) {
  try {
    const claims = JSON.parse(Buffer.from(bearer(req).split('.')[1] || '', 'base64url').toString('utf8'));
    if (Number.isSafeInteger(claims.account_id) && claims.account_id > 0) return claims.account_id;
  } catch { /* not a token with claims */ }
  return state.control.accountId;
}

function broker(req, url, body, res) {
  const route = url.pathname.slice('/api/desktop/mail/'.length);
  const b = body ? JSON.parse(body) : {};
  const c = state.control.broker;
  const accountId = brokerAccount(req);
  if (route === 'providers') return send(res, 200, { providers: c.providers });
  if (route === 'connect') {
    const attemptId = b64url(crypto.randomBytes(32));
    state.attempts.set(attemptId, { ...b, claims: 0 });
    const consent = b.provider === 'google' ? state.control.googleConsent : state.control.yandexConsent;
    return send(res, 200, { attemptId, authorizationUrl: `${consent}?attempt=${attemptId}` });
  }
  const attempt = state.attempts.get(b.attemptId);
  if (route === 'cancel') {
    if (attempt) attempt.cancelled = true;
    return send(res, 200, {});
  }
  if (route === 'claim') {
    if (!attempt) return send(res, 404, {});
    const challenge = b64url(crypto.createHash('sha256').update(b.codeVerifier || '').digest());
    if (challenge !== attempt.codeChallenge) return send(res, 409, {});
    if (attempt.claims++ < c.pendingClaims) return send(res, 200, { status: 'pending' });
    if (c.status !== 'ready') return send(res, 200, { status: c.status });
    const rights = c.grantRights || { canSend: attempt.allowSend, canManage: attempt.allowManage };
    const access = token();
    state.access.set(access, state.control.email);
    state.grants.set(b.attemptId, { email: state.control.email, ...rights });
    return send(res, 200, { status: 'ready', grantId: b.attemptId, provider: attempt.provider, email: state.control.email,
      accessToken: access, expiresAt: Math.floor(Date.now() / 1000) + 3600, accountId, mode: 'personal', ...rights });
  }
  if (route === 'token') {
    const grant = state.grants.get(b.grantId);
    if (!grant) return send(res, 410, {});
    const access = token();
    state.access.set(access, grant.email);
    return send(res, 200, { accessToken: access, expiresAt: Math.floor(Date.now() / 1000) + 3600, accountId,
      mode: 'personal', canSend: grant.canSend, canManage: grant.canManage });
  }
  if (route === 'disconnect') {
    state.grants.delete(b.grantId);
    return send(res, 200, {});
  }
  send(res, 404, {});
}

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const path = url.pathname;
    if (req.method === 'GET' && path === '/__control/requests') return send(res, 200, state.requests);
    if (req.method === 'POST' && path === '/__control') {
      Object.assign(state.control, JSON.parse(body || '{}'));
      return send(res, 200, state.control);
    }
    if (req.method === 'POST' && path === '/__control/token') {
      const { email } = JSON.parse(body || '{}');
      const t = token();
      state.access.set(t, email);
      return send(res, 200, { token: t });
    }
    if (path !== '/tokeninfo')
      state.requests.push({ method: req.method, path, query: url.search, authorization: req.headers.authorization || null, body });
    for (const [prefix, status] of Object.entries(state.control.fail))
      if (path.startsWith(prefix)) return send(res, status, { error: 'forced' });
    for (const [prefix, location] of Object.entries(state.control.redirect))
      if (path.startsWith(prefix)) { res.writeHead(302, { Location: location }); return res.end(); }
    if (path === '/tokeninfo') {
      const email = state.access.get(url.searchParams.get('access_token'));
      return email ? send(res, 200, { email, active: true }) : send(res, 401, { error: 'invalid_token' });
    }
    if (path === '/o/oauth2/v2/auth' || path === '/authorize') return authorize(url, res);
    if (path === '/token') return tokenEndpoint(new URLSearchParams(body), res);
    if (path === '/info') {
      const email = state.access.get(bearer(req));
      return email ? send(res, 200, { default_email: email }) : send(res, 401, {});
    }
    if (path.startsWith('/gmail/v1/users/me/')) return gmail(req, url, body, res);
    if (path.startsWith('/api/desktop/mail/')) return broker(req, url, body, res);
    if (path.startsWith('/img/')) {
      const img = state.control.images[path];
      if (!img) return send(res, 404, 'no image');
      res.writeHead(200, { 'Content-Type': img.type });
      return res.end(Buffer.alloc(img.size, 7));
    }
    send(res, 404, { error: 'not found' });
  });
});

server.listen(0, '127.0.0.1', () => {
  console.log(`PORT ${server.address().port}`);
});
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
