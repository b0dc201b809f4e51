// A remote MCP server signed in to with OAuth, built from the MCP TypeScript SDK's own pieces: its
// auth router (metadata, registration, authorization, token and revocation endpoints), its bearer
// middleware, its streamable-HTTP transport and its demo in-memory provider, which we extend only
// with what the demo leaves out: refresh tokens and revocation. One origin, loopback only; prints
// "PORT <n>". Tests steer it with POST /__control and read GET /__control/requests.
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import express from 'express';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { mcpAuthRouter, getOAuthProtectedResourceMetadataUrl } from '@modelcontextprotocol/sdk/server/auth/router.js';
import { requireBearerAuth } from '@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js';
import { InvalidGrantError, InvalidTokenError } from '@modelcontextprotocol/sdk/server/auth/errors.js';
import { DemoInMemoryAuthProvider } from '@modelcontextprotocol/sdk/examples/server/demoInMemoryOAuthProvider.js';

const control = {
  expiresIn: 3600,       // lifetime of new access tokens, seconds
  refreshRejected: false // every refresh grant answers invalid_grant
};
const requests = [];

class RefreshingProvider extends DemoInMemoryAuthProvider {
  constructor() {
    super();
    this.refreshTokens = new Map();
  }

  issue(clientId, scopes, resource) {
    const access = randomUUID();
    const refresh = randomUUID();
    this.tokens.set(access, { token: access, clientId, scopes, resource, expiresAt: Date.now() + control.expiresIn * 1000 });
    this.refreshTokens.set(refresh, { clientId, scopes, resource });
    return { access_token: access, token_type: 'bearer', expires_in: control.expiresIn, refresh_token: refresh, scope: scopes.join(' ') };
  }

  async exchangeAuthorizationCode(client, code, verifier) {
    const granted = await super.exchangeAuthorizationCode(client, code, verifier);
    const data = this.tokens.get(granted.access_token);
    this.tokens.delete(granted.access_token);
    return this.issue(client.client_id, data.scopes, data.resource);
  }

  async exchangeRefreshToken(client, refreshToken, scopes, resource) {
    const data = this.refreshTokens.get(refreshToken);
    if (control.refreshRejected || !data || data.clientId !== client.client_id) throw new InvalidGrantError('refresh token is not valid');
    this.refreshTokens.delete(refreshToken);
    return this.issue(client.client_id, scopes?.length ? scopes : data.scopes, resource ?? data.resource);
  }

  async verifyAccessToken(token) {
    try {
      return await super.verifyAccessToken(token);
    } catch (e) {
      throw new InvalidTokenError(String(e.message ?? e));
    }
  }

  async revokeToken(client, request) {
    this.tokens.delete(request.token);
    this.refreshTokens.delete(request.token);
  }

  expireAll() {
    for (const data of this.tokens.values()) data.expiresAt = Date.now() - 1000;
  }
}

function mcpServer() {
  const server = new McpServer({ name: 'sdk-oauth-server', version: '1.0.0' });
  server.registerTool('whoami', { description: 'Says which client the token belongs to' }, async (extra) => ({
    content: [{ type: 'text', text: `client ${extra?.authInfo?.clientId ?? 'unknown'}` }],
  }));
  return server;
}

const httpServer = http.createServer();
httpServer.listen(0, '127.0.0.1', () => {
  const base = `http://127.0.0.1:${httpServer.address().port}`;
  const mcpUrl = new URL(`${base}/mcp`);
  const provider = new RefreshingProvider();
  const app = express();
  app.set('trust proxy', false);
  app.use((req, _res, next) => {
    if (!req.path.startsWith('/__control')) {
      // the routers below rewrite req.path: it is taken now
      const entry = { method: req.method, path: req.path, headers: req.headers, body: '' };
      req.on('data', (c) => { entry.body += c; });
      req.on('end', () => requests.push(entry));
    }
    next();
  });
  app.post('/__control', express.json(), (req, res) => {
    if (req.body.expire) provider.expireAll();
    delete req.body.expire;
    Object.assign(control, req.body);
    res.json({});
  });
  app.get('/__control/requests', (_req, res) => res.json(requests));
  app.use(mcpAuthRouter({ provider, issuerUrl: new URL(base), resourceServerUrl: mcpUrl, scopesSupported: ['mcp:tools'] }));
  const auth = requireBearerAuth({ verifier: provider, requiredScopes: [], resourceMetadataUrl: getOAuthProtectedResourceMetadataUrl(mcpUrl) });
  app.post('/mcp', express.json(), auth, async (req, res) => {
    const server = mcpServer();
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    res.on('close', () => { transport.close(); server.close(); });
    await server.connect(transport);
    await transport.handleRequest(req, res, req.body);
  });
  httpServer.on('request', app);
  console.log(`PORT ${httpServer.address().port}`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
