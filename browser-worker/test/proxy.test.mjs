// The checked proxy stands between the browser and pages of the outside world: whatever a page's
// server or the browser does to a connection ends that connection only, never the worker.
import assert from "node:assert/strict";
import net from "node:net";
import { after, describe, it } from "node:test";

import { addressPolicy } from "../lib/addresses.mjs";
import { startCheckedProxy } from "../lib/proxy.mjs";

// A page server that answers each request as `how` says, then resets the connection.
function hostileServer(how) {
  const server = net.createServer((socket) => {
    socket.on("error", () => {});
    socket.once("data", () => {
      if (how === "headers then reset") socket.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npart of");
      if (how === "reset at once") socket.resetAndDestroy();
      else setImmediate(() => socket.resetAndDestroy());
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// One raw request through the proxy; what came back before the connection ended.
function through(proxyPort, line, { resetAfterSend = false } = {}) {
  return new Promise((resolve) => {
    const socket = net.connect(proxyPort, "127.0.0.1", () => {
      socket.write(line);
      if (resetAfterSend) setImmediate(() => socket.resetAndDestroy());
    });
    let got = "";
    socket.on("data", (d) => (got += d));
    socket.on("error", () => {});
    socket.on("close", () => resolve(got));
  });
}

describe("the checked proxy", () => {
  const closers = [];
  after(() => closers.forEach((close) => close()));

  it("outlives page servers and browsers that reset their connections", async () => {
    const proxy = await startCheckedProxy(addressPolicy(["127.0.0.1"]), () => {});
    closers.push(() => proxy.close());
    for (const how of ["reset at once", "headers then reset"]) {
      const server = await hostileServer(how);
      closers.push(() => server.close());
      const { port } = server.address();
      const get = `GET http://127.0.0.1:${port}/ HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`;
      const got = await through(proxy.port, get);
      if (how === "reset at once") assert.match(got, /^HTTP\/1\.1 502/, how);
      await through(proxy.port, get, { resetAfterSend: true });
      await through(proxy.port, `CONNECT 127.0.0.1:${port} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`, { resetAfterSend: true });
    }
    // still serving: a refused address gets its answer
    assert.match(await through(proxy.port, "GET http://10.1.2.3/ HTTP/1.1\r\nHost: 10.1.2.3\r\nConnection: close\r\n\r\n"), /^HTTP\/1\.1 403/);
  });
});
