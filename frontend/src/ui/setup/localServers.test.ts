// @vitest-environment node
// The wizard against real loopback servers standing in for Ollama, LM Studio and the runtime.
// @ts-expect-error the front end's type set has no Node.js declarations; this file runs in Node
import { createServer } from "node:http";
import { afterEach, describe, expect, it } from "vitest";
import { RUNTIME_WAIT_MS, startDownload, type DownloadState } from "./download";
import { findLocalProviders } from "./localModels";
import type { Variant } from "./modelPage";

interface IncomingMessage {
  method: string;
  url: string;
  on(event: string, fn: (chunk?: string) => void): void;
}
interface ServerResponse {
  writeHead(status: number, headers?: Record<string, string>): void;
  end(body?: string): void;
}
interface Server {
  listen(port: number, host: string, fn: () => void): void;
  address(): { port: number };
  close(fn: () => void): void;
}
type Handler = (req: IncomingMessage, res: ServerResponse, body: string) => void;
const servers: Server[] = [];

async function serve(handler: Handler): Promise<{ url: string; seen: string[] }> {
  const seen: string[] = [];
  const server: Server = createServer((req: IncomingMessage, res: ServerResponse) => {
    let body = "";
    req.on("data", (c) => (body += c ?? ""));
    req.on("end", () => {
      seen.push(`${req.method} ${req.url}`);
      handler(req, res, body);
    });
  });
  servers.push(server);
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}/`, seen };
}

const json = (res: ServerResponse, status: number, value: unknown) => {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(JSON.stringify(value));
};

afterEach(async () => {
  for (const s of servers.splice(0)) await new Promise<void>((r) => s.close(r));
});

const CLOSED = "http://127.0.0.1:9/";

describe("local providers", () => {
  it("lists Ollama before LM Studio, falling back to LM Studio's OpenAI list", async () => {
    const ollama = await serve((req, res) =>
      req.url === "/api/tags" ? json(res, 200, { models: [{ name: "llama3:8b" }, { model: "qwen2" }] }) : json(res, 404, {}),
    );
    const lm = await serve((req, res) => {
      if (req.url === "/api/v0/models") return json(res, 200, { data: [{ id: "embedder", type: "embeddings" }] });
      if (req.url === "/v1/models") return json(res, 200, { data: [{ id: "gemma-3" }] });
      json(res, 404, {});
    });
    const found = await findLocalProviders(
      { ollama: { enabled: true, baseUrl: ollama.url }, lmstudio: { enabled: true, baseUrl: lm.url } },
      fetch,
      new AbortController().signal,
    );
    expect(found).toEqual([
      { id: "ollama", label: "Ollama", models: ["llama3:8b", "qwen2"] },
      { id: "lmstudio", label: "LM Studio", models: ["gemma-3"] },
    ]);
    expect(lm.seen).toEqual(["GET /api/v0/models", "GET /v1/models"]);
  });

  it("leaves out a disabled provider, one that lists nothing and one that does not answer", async () => {
    const empty = await serve((_req, res) => json(res, 200, { models: [] }));
    const lm = await serve((_req, res) => json(res, 200, { data: [{ id: "phi", type: "llm" }] }));
    expect(
      await findLocalProviders(
        { ollama: { enabled: true, baseUrl: empty.url }, lmstudio: { enabled: false, baseUrl: lm.url } },
        fetch,
        new AbortController().signal,
      ),
    ).toEqual([]);
    expect(lm.seen).toEqual([]);
    expect(
      await findLocalProviders({ ollama: { enabled: true, baseUrl: CLOSED } }, fetch, new AbortController().signal),
    ).toEqual([]);
  });
});

// Sleeps that pass at once on a clock of their own, so the two-minute wait takes no time.
function virtualTime() {
  let now = 0;
  return {
    now: () => now,
    sleep: async (ms: number, signal: AbortSignal) => {
      if (signal.aborted) throw new Error("aborted");
      now += ms;
      await new Promise((r) => setTimeout(r, 0));
    },
  };
}

const model: Variant = {
  id: "coder-7b",
  name: "Coder 7B",
  family: "coder",
  sizeBytes: 4e9,
  purposes: ["code"],
  capabilities: ["tools"],
  specialised: false,
  embedding: false,
  updatedAt: null,
  pulls: 0,
  sourceUrl: "https://models.example/coder-7b.gguf",
  sha256: "ab".repeat(32),
};

describe("model download", () => {
  it("waits for the runtime, pulls the model and follows it to the end", async () => {
    let systemCalls = 0;
    let statusCalls = 0;
    let pulled: unknown = null;
    const runtime = await serve((req, res, body) => {
      if (req.url === "/api/system") return ++systemCalls < 3 ? json(res, 503, {}) : json(res, 200, { version: "1" });
      if (req.url === "/api/models/pull") {
        pulled = JSON.parse(body);
        return json(res, 200, { started: true });
      }
      if (req.url === "/api/models/coder-7b/status") {
        statusCalls += 1;
        if (statusCalls === 1) return json(res, 200, { status: "downloading", downloaded_bytes: 1e9, total_bytes: 4e9 });
        return json(res, 200, { status: "ready" });
      }
      json(res, 404, {});
    });
    const states: DownloadState[] = [];
    const t = virtualTime();
    const { done } = startDownload(model, { runtimeUrl: runtime.url, fetch, ...t, onChange: (s) => states.push(s) });
    const end = await done;
    expect(end.phase).toBe("done");
    expect(pulled).toMatchObject({
      name: "coder-7b",
      source_url: "https://models.example/coder-7b.gguf",
      sha256: "ab".repeat(32),
      family: "coder",
    });
    expect(states.map((s) => [s.phase, s.percent])).toEqual([
      ["waiting", null],
      ["downloading", null],
      ["downloading", 25],
      ["done", 100],
    ]);
    expect(systemCalls).toBe(3);
  });

  it("never pulls when the runtime stays silent, and says so when it gives up", async () => {
    const t = virtualTime();
    const end = await startDownload(model, { runtimeUrl: CLOSED, fetch, ...t, onChange: () => undefined }).done;
    expect(end).toMatchObject({ phase: "failed", error: "Runtime не ответил за 2 минуты." });
    expect(t.now()).toBeLessThanOrEqual(RUNTIME_WAIT_MS);
    expect(t.now()).toBeGreaterThan(RUNTIME_WAIT_MS - 1500);
  });

  it("shows the runtime's own refusal of the pull", async () => {
    const runtime = await serve((req, res) =>
      req.url === "/api/system" ? json(res, 200, {}) : (res.writeHead(507), res.end("no space left")),
    );
    const end = await startDownload(model, { runtimeUrl: runtime.url, fetch, ...virtualTime(), onChange: () => undefined }).done;
    expect(end).toMatchObject({ phase: "failed", error: "runtime pull: no space left" });
  });

  it("stops following a cancelled download and reports nothing after it", async () => {
    const runtime = await serve((_req, res) => json(res, 503, {}));
    const states: DownloadState[] = [];
    const t = virtualTime();
    const started = startDownload(model, { runtimeUrl: runtime.url, fetch, ...t, onChange: (s) => states.push(s) });
    started.cancel();
    await started.done;
    expect(states.map((s) => s.phase)).toEqual(["waiting"]);
    expect(runtime.seen.filter((r) => r.includes("pull"))).toEqual([]);
  });
});
