// The only way out for the browser: a loopback proxy that looks each host up itself, refuses
// private and local addresses, and connects to the very address it checked, so a name that
// changes its answer between the check and the connection gains nothing.
import dns from "node:dns/promises";
import http from "node:http";
import net from "node:net";

function stripBrackets(host) {
  return host.startsWith("[") && host.endsWith("]") ? host.slice(1, -1) : host;
}

async function pinnedAddress(policy, rawHost) {
  const host = stripBrackets(rawHost);
  if (policy.refusedName(host)) return null;
  const found = net.isIP(host) ? [{ address: host }] : await dns.lookup(host, { all: true, verbatim: true });
  if (!found.length || found.length > 64) return null;
  if (!found.every((a) => policy.allowed(a.address))) return null;
  return found[0].address;
}

export async function startCheckedProxy(policy, onRefused) {
  const sockets = new Set();
  const server = http.createServer(async (req, res) => {
    // A page's server or the browser may drop a connection at any moment: that ends this
    // request only, never the worker.
    res.on("error", () => res.destroy());
    let target;
    try {
      target = new URL(req.url);
    } catch {
      res.writeHead(400).end();
      return;
    }
    if (target.protocol !== "http:") {
      res.writeHead(403).end();
      return;
    }
    let ip = null;
    try {
      ip = await pinnedAddress(policy, target.hostname);
    } catch {
      ip = null;
    }
    if (!ip) {
      onRefused(target.href);
      res.writeHead(403, { "Content-Type": "text/plain; charset=utf-8" }).end("refused");
      return;
    }
    const headers = { ...req.headers };
    delete headers["proxy-connection"];
    delete headers["proxy-authorization"];
    const upstream = http.request(
      { host: ip, port: target.port || 80, method: req.method, path: target.pathname + target.search, headers },
      (up) => {
        up.on("error", () => res.destroy());
        res.writeHead(up.statusCode ?? 502, up.headers);
        up.pipe(res);
      },
    );
    upstream.on("error", () => (res.headersSent ? res.destroy() : res.writeHead(502).end()));
    req.on("error", () => upstream.destroy());
    req.pipe(upstream);
  });
  server.on("connect", async (req, client, head) => {
    client.on("error", () => client.destroy());
    const m = /^(\[[^\]]+\]|[^:]+):(\d+)$/.exec(req.url ?? "");
    let ip = null;
    try {
      ip = m ? await pinnedAddress(policy, m[1]) : null;
    } catch {
      ip = null;
    }
    if (!ip) {
      onRefused(`https://${req.url}`);
      client.end("HTTP/1.1 403 Forbidden\r\n\r\n");
      return;
    }
    const upstream = net.connect({ host: ip, port: Number(m[2]) }, () => {
      client.write("HTTP/1.1 200 Connection Established\r\n\r\n");
      if (head && head.length) upstream.write(head);
      upstream.pipe(client);
      client.pipe(upstream);
    });
    const drop = () => {
      upstream.destroy();
      client.destroy();
    };
    upstream.on("error", drop);
    client.on("error", drop);
  });
  server.on("clientError", (_error, socket) => socket.destroy());
  server.on("connection", (s) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    port: server.address().port,
    close() {
      for (const s of sockets) s.destroy();
      server.close();
    },
  };
}
