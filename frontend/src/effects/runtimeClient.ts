// The few calls the desktop effects make to the local model runtime's own HTTP API.

export interface RuntimeSystem {
  current_model?: unknown;
  [key: string]: unknown;
}

export interface RuntimeModel {
  id?: unknown;
  name?: unknown;
  status?: unknown;
  [key: string]: unknown;
}

export interface RuntimeClient {
  getSystem(): Promise<RuntimeSystem>;
  listModels(): Promise<RuntimeModel[]>;
  /** Loads with the given context size, 8192 when none is given. */
  loadModel(id: string, contextSize?: number): Promise<unknown>;
  unloadModel(id: string): Promise<unknown>;
  deleteModel(id: string): Promise<unknown>;
  /** Has the runtime take in the model files of a folder. */
  importFromDirectory(path: string): Promise<unknown>;
}

type Fetch = (url: string, init?: RequestInit) => Promise<Response>;

const trimBase = (base: string) => base.trim().replace(/\/+$/, "");

async function readJson(response: Response): Promise<unknown> {
  const text = await response.text();
  return text ? JSON.parse(text) : null;
}

/** Lists come bare or wrapped under `models` or `data`. */
export function modelList(answer: unknown): RuntimeModel[] {
  const list = Array.isArray(answer)
    ? answer
    : answer && typeof answer === "object"
      ? ((answer as { models?: unknown; data?: unknown }).models ?? (answer as { data?: unknown }).data)
      : null;
  return Array.isArray(list) ? list.filter((m): m is RuntimeModel => !!m && typeof m === "object") : [];
}

export function createRuntimeClient(baseUrl: string, fetcher: Fetch = (url, init) => fetch(url, init)): RuntimeClient {
  const base = trimBase(baseUrl);
  const modelPath = (id: string, action: string) => `${base}/api/models/${encodeURIComponent(id)}/${action}`;
  const post = (url: string, body?: unknown) =>
    fetcher(url, {
      method: "POST",
      headers: body === undefined ? undefined : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });

  return {
    async getSystem() {
      const response = await fetcher(`${base}/api/system`);
      if (!response.ok) throw new Error(`runtime /api/system: ${response.status}`);
      const answer = await readJson(response);
      return answer && typeof answer === "object" ? (answer as RuntimeSystem) : {};
    },
    async listModels() {
      const response = await fetcher(`${base}/api/models`);
      if (!response.ok) throw new Error(`runtime /api/models: ${response.status}`);
      return modelList(await readJson(response));
    },
    async loadModel(id, contextSize) {
      const size = typeof contextSize === "number" && contextSize > 0 ? contextSize : 8192;
      const response = await post(modelPath(id, "load"), { gpu_layers: -1, context_size: size });
      if (!response.ok) throw new Error(`runtime load: ${await response.text().catch(() => "")}`);
      return readJson(response);
    },
    async unloadModel(id) {
      const response = await post(modelPath(id, "unload"));
      if (!response.ok) throw new Error(`runtime unload: ${response.status}`);
      return readJson(response);
    },
    async deleteModel(id) {
      const response = await fetcher(`${base}/api/models/${encodeURIComponent(id)}`, { method: "DELETE" });
      if (!response.ok) throw new Error(`runtime delete: ${await response.text().catch(() => "")}`);
      return readJson(response);
    },
    async importFromDirectory(path) {
      const response = await post(`${base}/api/models/import`, { path });
      if (!response.ok) throw new Error(`runtime import: ${await response.text().catch(() => "")}`);
      return readJson(response);
    },
  };
}
