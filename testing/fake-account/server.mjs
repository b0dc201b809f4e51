// A stand-in for the Velquin ID account service and the web site that publishes its sign-in
// configuration and a few pages (site-pages.mjs). Loopback only; prints "PORT <n>" once it
// listens. Tests steer it through POST /__control and read what it received from
// GET /__control/requests.
import http from 'node:http';
import crypto from 'node:crypto';
import { cloudControl, cloudRoute, isCloudPath } from './cloud.mjs';
import { sitePage } from './site-pages.mjs';

const CLIENT_ID = 'velquin-desktop-test';
const EMAIL_CODE = '123456';
const MFA_CODE = '654321';

const state = {
  codes: new Map(),          // authorization code -> {challenge, redirectUri, clientId, used}
  refresh: new Map(),        // refresh token -> {user, method}
  access: new Map(),         // access token -> {user, expired}
  emailCodes: new Map(),     // identifier -> code
  requests: [],
  control: {
    stall: [],               // path prefixes that are accepted and never answered
    denyAuthorize: null,     // {error, error_description} to redirect back with
    rotateRefresh: true,     // token endpoint gives a new refresh token on refresh
    emailNoAccessToken: false,
    mfaAccounts: ['mfa@example.com'],
    configOverrides: {},     // merged over the configuration document
    configStatus: 200,
    configReplies: {},       // path -> {status, body}: a raw answer for that document path
  },
};

// `accountId` is the account's number in the service, carried in its tokens as `account_id`.
const users = {
  'anna@example.com': { id: 'u-1', accountId: 1001, email: 'anna@example.com', name: 'Anna', login: 'anna' },
  'mfa@example.com': { id: 'u-2', accountId: 1002, email: 'mfa@example.com', name: 'Mfa User', login: 'mfa' },
};
let nextAccountId = 1003;

const b64url = (buf) => Buffer.from(buf).toString('base64url');
const token = (n = 24) => b64url(crypto.randomBytes(n));

// A session token as the service issues it: the claims the app's peers check (the mail broker
// among them) beside the subject, expiry and tenant. Unsigned: nothing here checks a signature.
function makeAccess(user, { expired = false } = {}) {
  const now = Math.floor(Date.now() / 1000);
  const exp = now + (expired ? -60 : 3600);
  const header = b64url(JSON.stringify({ alg: 'none', typ: 'JWT' }));
  const claims = b64url(JSON.stringify({
    sub: user.id, iss: 'velquin-id', aud: 'velquin-platform', type: 'access', account_id: user.accountId,
    iat: now, exp, tenant_key: 'tenant-' + user.id,
  }));
  const t = `${header}.${claims}.${token(8)}`;
  state.access.set(t, { user, expired });
  return t;
}

function makeRefresh(user, method) {
  const r = token(32);
  state.refresh.set(r, { user, method });
  return r;
}

function send(res, status, body, headers = {}) {
  const text = body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': typeof body === 'string' ? 'text/html' : 'application/json', ...headers });
  res.end(text);
}

function bearer(req) {
  const h = req.headers.authorization || '';
  const m = /^Bearer (.*)$/.exec(h);
  return m ? state.access.get(m[1]) : undefined;
}

function origin(req) {
  return `http://${req.headers.host}`;
}

function configDocument(req) {
  const base = origin(req);
  return {
    providers: {
      velquin: {
        clientId: CLIENT_ID,
        authorizationUrl: `${base}/oauth/authorize`,
        tokenUrl: `${base}/oauth/token`,
        userInfoUrl: `${base}/oauth/userinfo`,
        scope: 'openid profile email',
      },
    },
    idApiBaseUrl: `${base}/api/id`,
    ...state.control.configOverrides,
  };
}

function authorize(req, res, url) {
  const q = url.searchParams;
  const redirect = q.get('redirect_uri');
  if (!redirect) return send(res, 400, { error: 'invalid_request', error_description: 'redirect_uri' });
  const back = new URL(redirect);
  back.searchParams.set('state', q.get('state') || '');
  if (state.control.denyAuthorize) {
    for (const [k, v] of Object.entries(state.control.denyAuthorize)) back.searchParams.set(k, v);
  } else if (q.get('response_type') !== 'code' || q.get('client_id') !== CLIENT_ID ||
             q.get('code_challenge_method') !== 'S256' || !q.get('code_challenge')) {
    back.searchParams.set('error', 'invalid_request');
  } else {
    const code = token(16);
    state.codes.set(code, { challenge: q.get('code_challenge'), redirectUri: redirect, clientId: q.get('client_id') });
    back.searchParams.set('code', code);
  }
  res.writeHead(302, { Location: back.toString() });
  res.end();
}

function tokenEndpoint(req, res, body) {
  const form = new URLSearchParams(body);
  const grant = form.get('grant_type');
  if (grant === 'authorization_code') {
    const entry = state.codes.get(form.get('code') || '');
    if (!entry || entry.used) return send(res, 400, { error: 'invalid_grant', error_description: 'unknown code' });
    entry.used = true;
    const verifier = form.get('code_verifier') || '';
    const challenge = b64url(crypto.createHash('sha256').update(verifier).digest());
    if (challenge !== entry.challenge) return send(res, 400, { error: 'invalid_grant', error_description: 'PKCE verifier mismatch' });
    if (form.get('redirect_uri') !== entry.redirectUri || form.get('client_id') !== entry.clientId)
      return send(res, 400, { error: 'invalid_grant', error_description: 'redirect_uri mismatch' });
    const user = users['anna@example.com'];
    return send(res, 200, { access_token: makeAccess(user), token_type: 'bearer', expires_in: 3600,
                            refresh_token: makeRefresh(user, 'o_auth') });
  }
  if (grant === 'refresh_token') {
    const old = form.get('refresh_token') || '';
    const entry = state.refresh.get(old);
    if (!entry || form.get('client_id') !== CLIENT_ID) return send(res, 400, { error: 'invalid_grant' });
    const reply = { access_token: makeAccess(entry.user), token_type: 'bearer', expires_in: 3600 };
    if (state.control.rotateRefresh) {
      state.refresh.delete(old);
      reply.refresh_token = makeRefresh(entry.user, 'o_auth');
    }
    return send(res, 200, reply);
  }
  return send(res, 400, { error: 'unsupported_grant_type' });
}

function userinfo(req, res) {
  const who = bearer(req);
  if (!who) return send(res, 401, { error: 'invalid_token', error_description: 'unknown token' });
  if (who.expired) return send(res, 401, { error: 'invalid_token', error_description: 'expired' });
  return send(res, 200, { sub: who.user.id, email: who.user.email, preferred_username: who.user.login, name: who.user.name });
}

function cookieRefresh(req) {
  const m = /(?:^|;\s*)velquin_refresh=([^;]*)/.exec(req.headers.cookie || '');
  return m ? m[1] : '';
}

function signInReply(res, user) {
  const refresh = makeRefresh(user, 'email');
  const reply = { token_type: 'bearer', expires_in: 900, session_id: token(6), mfa_verified: user.email === 'mfa@example.com',
                  refresh_token: 'ignored-when-cookie-present', user: { id: user.id, email: user.email, name: user.name } };
  if (!state.control.emailNoAccessToken) reply.access_token = makeAccess(user);
  return send(res, 200, reply, { 'Set-Cookie': `velquin_refresh=${refresh}; Path=/; HttpOnly` });
}

function idApi(req, res, path, json) {
  switch (`${req.method} ${path}`) {
    case 'POST /auth/refresh': {
      const old = cookieRefresh(req);
      const entry = state.refresh.get(old);
      if (!entry) return send(res, 401, { error: 'refresh token not found or expired' });
      state.refresh.delete(old);
      const next = makeRefresh(entry.user, 'email');
      return send(res, 200, { access_token: makeAccess(entry.user), expires_in: 900, token_type: 'bearer' },
                  { 'Set-Cookie': `velquin_refresh=${next}; Path=/; HttpOnly` });
    }
    case 'POST /auth/email-login/request':
    case 'POST /auth/register/email/request': {
      const id = json.identifier ?? json.email;
      if (typeof id !== 'string' || !id.includes('@')) return send(res, 400, { error: 'bad e-mail' });
      state.emailCodes.set(id, EMAIL_CODE);
      return send(res, 200, { sent: true, ttl: 600 });
    }
    case 'POST /auth/email-login/confirm': {
      const user = users[json.identifier];
      if (!user || state.emailCodes.get(json.identifier) !== json.code) return send(res, 400, { error: 'code expired' });
      if (state.control.mfaAccounts.includes(user.email)) {
        if (json.mfa_code === undefined) return send(res, 428, { require_mfa: true, error: 'second factor required' });
        if (json.mfa_code !== MFA_CODE) return send(res, 400, { error: 'wrong second factor' });
      }
      return signInReply(res, user);
    }
    case 'POST /auth/register/email/confirm':
      if (state.emailCodes.get(json.email) !== json.code) return send(res, 400, { error: 'code expired' });
      return send(res, 200, { email_verification_token: 'evt-' + token(8) });
    case 'POST /auth/register': {
      const legal = json.legal || {};
      if (!String(json.email_verification_token || '').startsWith('evt-') || legal.terms_accepted !== true || json.mode !== 'personal')
        return send(res, 400, { error: 'registration refused' });
      if (users[json.email]) return send(res, 409, { error: 'email already registered' });
      const user = { id: 'u-' + token(4), accountId: nextAccountId++, email: json.email, name: json.full_name, login: json.username };
      users[json.email] = user;
      return signInReply(res, user);
    }
  }
  return accountOperation(req, res, path, json);
}

const operations = {
  'GET /auth/oauth/providers': () => [200, { providers: ['yandex'] }],
  'GET /auth/security/activity': () => [200, { events: [] }],
  'PUT /auth/profile': (json) => [200, { profile: json }],
  'PUT /auth/password': () => [200, { ok: true }],
  'POST /auth/me/delete': () => [200, { deleted: true }],
  'POST /auth/me/delete/code': (json) => [200, { sent: true, body: json }],
  'POST /auth/sessions/revoke-others': () => [200, { revoked: 2 }],
  'POST /auth/password/reset/request': () => [200, { sent: true }],
};

function accountOperation(req, res, path, json) {
  const key = `${req.method} ${path}`;
  const op = operations[key] || (req.method === 'DELETE' && /^\/auth\/sessions\/[A-Za-z0-9_-]+$/.test(path) ? () => [204, undefined] : null);
  if (!op) return send(res, 404, { error: 'not found' });
  if (!bearer(req)) return send(res, 401, { error: 'Требуется вход' });
  const [status, body] = op(json);
  return send(res, status, body);
}

function control(req, res, path, json) {
  if (req.method === 'GET' && path === '/__control/requests') return send(res, 200, state.requests);
  if (req.method === 'POST' && path === '/__control') {
    Object.assign(state.control, json);
    return send(res, 200, state.control);
  }
  if (req.method === 'POST' && path === '/__control/revoke-refresh') {
    state.refresh.clear();
    return send(res, 200, { ok: true });
  }
  if (req.method === 'POST' && path === '/__control/expire-access') {
    for (const v of state.access.values()) v.expired = true;
    return send(res, 200, { ok: true });
  }
  if (cloudControl(req, res, path, json) !== false) return;
  return send(res, 404, { error: 'no control' });
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const rawBody = Buffer.concat(chunks);
    const body = rawBody.toString('utf8');
    const url = new URL(req.url, origin(req));
    const path = url.pathname;
    if (path.startsWith('/__control')) {
      let json = {};
      try { json = body ? JSON.parse(body) : {}; } catch { /* empty control */ }
      return control(req, res, path, json);
    }
    state.requests.push({ method: req.method, path, url: req.url, query: url.search, headers: req.headers, body,
                          bodyBase64: rawBody.toString('base64'), rawHeaders: req.rawHeaders });
    if (state.control.stall.some((p) => path.startsWith(p))) return;  // never answered
    if (isCloudPath(path)) return cloudRoute(state.control, req, res, url, rawBody);
    let json = {};
    if ((req.headers['content-type'] || '').includes('application/json') && body) {
      try { json = JSON.parse(body); } catch { return send(res, 400, { error: 'bad json' }); }
    }
    const raw = state.control.configReplies[path];
    if (raw) {
      res.writeHead(raw.status, { 'Content-Type': 'text/plain' });
      return res.end(raw.body);
    }
    if (path === '/.well-known/velquin-desktop-auth.json' || path === '/.well-known/velquin-quorvanta-auth.json') {
      if (state.control.configStatus !== 200) return send(res, state.control.configStatus, '<!doctype html><p>gone</p>');
      return send(res, 200, configDocument(req));
    }
    if (path === '/oauth/authorize') return authorize(req, res, url);
    if (path === '/oauth/token') return tokenEndpoint(req, res, body);
    if (path === '/oauth/userinfo') return userinfo(req, res);
    if (path === '/api/id/auth/me') {
      const who = bearer(req);
      if (!who || who.expired) return send(res, 401, { error: 'unauthorized' });
      return send(res, 200, { id: who.user.id, email: who.user.email, avatarUrl: '/avatars/' + who.user.id + '.png' });
    }
    if (path === '/api/id/auth/spaces') {
      if (!bearer(req)) return send(res, 401, { error: 'unauthorized' });
      return send(res, 200, { spaces: [{ slug: 'personal', name: 'Личное' }] });
    }
    if (path.startsWith('/api/id/')) return idApi(req, res, path.slice('/api/id'.length), json);
    const page = req.method === 'GET' ? sitePage(path) : null;
    if (page) return send(res, 200, page);
    return send(res, 404, { error: 'not found' });
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
