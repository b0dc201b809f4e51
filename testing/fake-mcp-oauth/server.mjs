// A stand-in remote MCP server with its own OAuth authorization server, for the faults published
// peers do not show: an expired refresh token, a redirect on the token endpoint, metadata served
// from another origin, odd registration answers and metadata variants, a server that asks for a
// token only after `initialize` and one that asks for more scope with 403. Loopback only; prints
// "PORT <n>". http://localhost:<n> reaches the same server as another origin.
// Steer with POST /__control (settings merged; `reset` restores the defaults); read what arrived
// at GET /__control/requests.
import http from 'node:http';
import { createHash, randomUUID } from 'node:crypto';

const defaults = () => ({
  challenge: null,          // the WWW-Authenticate value of a refused MCP request; null: the usual one; false: none
  open: false,              // the MCP endpoint answers without a token
  prm: {},                  // members merged over the protected-resource document; null: none served
  asMeta: {},               // members merged over the authorization-server document; null: none served
  asPath: '',               // the authorization server's path below the origin ('' or '/tenant')
  redirects: {},            // path -> address or {to, status}: on this origin only, that path redirects (302 by default)
  register: null,           // {status, body}: the registration endpoint's raw answer
  registerSecret: false,    // registration issues a client_secret
  expiresIn: 3600,          // lifetime of issued access tokens (null: none given)
  refreshTokens: true,      // issue refresh tokens
  refreshError: null,       // {status, body}: every refresh answers this
  tokenReply: null,         // {status, body}: the code exchange answers this
  authorizeError: null,     // the authorization endpoint sends the browser back with this error
  iss: null,                // the authorization endpoint adds iss=<this> to its redirect
  rejectNext: 0,            // answer this many MCP requests 401 whatever their token
  freeMethods: [],          // MCP methods answered without a token (a sign-in asked for later)
  scopes: {},               // MCP method -> the scope its token needs, else 403 insufficient_scope
  forbid: {},               // MCP method -> a scope named by a 403 every signed-in call of it gets
  revokeStatus: 200,
});
let control = defaults();
const requests = [];
const clients = new Map();   // client_id -> registration
const codes = new Map();     // code -> {client_id, challenge, redirect_uri, resource, scope}
const access = new Map();    // access token -> client_id
const refresh = new Map();   // refresh token -> client_id
const granted = new Map();   // access or refresh token -> the scope it was issued for
let port = 0;

const base = () => `http://127.0.0.1:${port}`;
const issuer = () => base() + control.asPath;

function send(res, status, body, headers = {}) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': typeof body === 'string' ? 'text/plain' : 'application/json', ...headers });
  res.end(text);
}

function raw(res, reply) { send(res, reply.status ?? 200, reply.body ?? ''); }

function protectedResource() {
  return { resource: `${base()}/mcp`, authorization_servers: [issuer()], scopes_supported: ['mcp:tools'], ...control.prm };
}

function authServer() {
  const at = issuer();
  return {
    issuer: at,
    authorization_endpoint: `${at}/authorize`,
    token_endpoint: `${at}/token`,
    registration_endpoint: `${at}/register`,
    revocation_endpoint: `${at}/revoke`,
    code_challenge_methods_supported: ['S256'],
    token_endpoint_auth_methods_supported: ['none', 'client_secret_post', 'client_secret_basic'],
    ...control.asMeta,
  };
}

function clientOf(form, headers) {
  const basic = /^Basic (.+)$/.exec(headers.authorization ?? '');
  if (basic) {
    const [id, secret] = Buffer.from(basic[1], 'base64').toString().split(':');
    return { id, secret, how: 'client_secret_basic' };
  }
  return { id: form.get('client_id'), secret: form.get('client_secret'), how: form.get('client_secret') ? 'client_secret_post' : 'none' };
}

function tokens(clientId, scope) {
  const token = randomUUID();
  access.set(token, clientId);
  granted.set(token, scope ?? '');
  const out = { access_token: token, token_type: 'Bearer', scope };
  if (control.expiresIn !== null) out.expires_in = control.expiresIn;
  if (control.refreshTokens) {
    const r = randomUUID();
    refresh.set(r, clientId);
    granted.set(r, scope ?? '');
    out.refresh_token = r;
  }
  return out;
}

function token(res, form, headers) {
  const who = clientOf(form, headers);
  const client = clients.get(who.id);
  if (!client || (client.client_secret && who.secret !== client.client_secret)) {
    return send(res, 401, { error: 'invalid_client', error_description: 'unknown client' });
  }
  if (form.get('grant_type') === 'refresh_token') {
    if (control.refreshError) return raw(res, control.refreshError);
    const owner = refresh.get(form.get('refresh_token'));
    if (owner !== who.id) return send(res, 400, { error: 'invalid_grant', error_description: 'refresh token expired' });
    refresh.delete(form.get('refresh_token'));
    return send(res, 200, tokens(who.id, granted.get(form.get('refresh_token')) || undefined));
  }
  if (control.tokenReply) return raw(res, control.tokenReply);
  const grant = codes.get(form.get('code'));
  codes.delete(form.get('code'));
  const challenge = createHash('sha256').update(form.get('code_verifier') ?? '').digest('base64url');
  if (!grant || grant.client_id !== who.id || grant.challenge !== challenge || grant.redirect_uri !== form.get('redirect_uri')) {
    return send(res, 400, { error: 'invalid_grant', error_description: 'code, verifier or redirect does not match' });
  }
  return send(res, 200, tokens(who.id, grant.scope ?? undefined));
}

function register(res, body) {
  if (control.register) return raw(res, control.register);
  const meta = JSON.parse(body || '{}');
  const client = { client_id: randomUUID(), ...meta };
  if (control.registerSecret) client.client_secret = randomUUID();
  clients.set(client.client_id, client);
  return send(res, 201, client);
}

function authorize(res, query) {
  const client = clients.get(query.get('client_id'));
  const redirect = query.get('redirect_uri');
  if (!client || !client.redirect_uris?.includes(redirect)) return send(res, 400, 'unregistered redirect');
  const back = new URL(redirect);
  back.searchParams.set('state', query.get('state') ?? '');
  if (control.authorizeError) {
    back.searchParams.set('error', control.authorizeError);
  } else {
    const code = randomUUID();
    codes.set(code, { client_id: client.client_id, challenge: query.get('code_challenge'), redirect_uri: redirect, scope: query.get('scope') });
    back.searchParams.set('code', code);
  }
  if (control.iss) back.searchParams.set('iss', control.iss);
  res.writeHead(302, { Location: back.toString() });
  res.end();
}

function mcp(req, res, body) {
  const bearer = /^Bearer (.+)$/.exec(req.headers.authorization ?? '')?.[1];
  const msg = JSON.parse(body || '{}');
  const free = control.freeMethods.includes(msg.method) || (msg.id === undefined && control.freeMethods.includes('initialize'));
  const metadata = `${base()}/.well-known/oauth-protected-resource/mcp`;
  if (control.rejectNext > 0 || (!control.open && !free && !access.has(bearer))) {
    if (control.rejectNext > 0) control.rejectNext -= 1;
    const challenge = control.challenge ?? `Bearer resource_metadata="${metadata}", scope="mcp:tools"`;
    return send(res, 401, { error: 'invalid_token' }, challenge === false ? {} : { 'WWW-Authenticate': challenge });
  }
  const held = (granted.get(bearer) ?? '').split(' ');
  const needed = control.forbid[msg.method] ?? control.scopes[msg.method];
  if (access.has(bearer) && needed && (control.forbid[msg.method] || !needed.split(' ').every((s) => held.includes(s)))) {
    const challenge = `Bearer error="insufficient_scope", scope="${needed}", resource_metadata="${metadata}"`;
    return send(res, 403, { error: 'insufficient_scope' }, { 'WWW-Authenticate': challenge });
  }
  if (msg.id === undefined) return send(res, 202, '');
  const result = {
    initialize: { protocolVersion: '2024-11-05', serverInfo: { name: 'fake-oauth-mcp' }, capabilities: { tools: {} } },
    'tools/list': { tools: [{ name: 'whoami', inputSchema: { type: 'object' } }] },
    'tools/call': { content: [{ type: 'text', text: `client ${access.get(bearer)}` }] },
  }[msg.method] ?? {};
  return send(res, 200, { jsonrpc: '2.0', id: msg.id, result });
}

function route(req, res, body) {
  const url = new URL(req.url, base());
  const path = url.pathname;
  const redirect = control.redirects[path];
  if (redirect && req.headers.host === new URL(base()).host) {
    const { to, status } = typeof redirect === 'string' ? { to: redirect, status: 302 } : redirect;
    res.writeHead(status, { Location: to });
    return res.end();
  }
  const form = new URLSearchParams(body);
  const at = control.asPath;
  if (path === '/.well-known/oauth-protected-resource/mcp' || path === '/.well-known/oauth-protected-resource') {
    return control.prm === null ? send(res, 404, 'none') : send(res, 200, protectedResource());
  }
  if (path === `/.well-known/oauth-authorization-server${at}` || path === `/.well-known/openid-configuration${at}`) {
    return control.asMeta === null ? send(res, 404, 'none') : send(res, 200, authServer());
  }
  if (path === `${at}/register` && req.method === 'POST') return register(res, body);
  if (path === `${at}/authorize`) return authorize(res, url.searchParams);
  if (path === `${at}/token` && req.method === 'POST') return token(res, form, req.headers);
  if (path === `${at}/revoke` && req.method === 'POST') {
    access.delete(form.get('token'));
    refresh.delete(form.get('token'));
    return send(res, control.revokeStatus, '');
  }
  if ((path === '/mcp' || path === '/mcp/') && req.method === 'POST') return mcp(req, res, body);
  return send(res, 404, 'not found');
}

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    if (req.url === '/__control' && req.method === 'POST') {
      const settings = JSON.parse(body || '{}');
      if (settings.reset) control = defaults();
      delete settings.reset;
      Object.assign(control, settings);
      return send(res, 200, {});
    }
    if (req.url === '/__control/requests') return send(res, 200, requests);
    requests.push({ method: req.method, path: req.url, host: req.headers.host, headers: req.headers, body });
    return route(req, res, body);
  });
});

server.listen(0, '127.0.0.1', () => {
  port = server.address().port;
  console.log(`PORT ${port}`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
