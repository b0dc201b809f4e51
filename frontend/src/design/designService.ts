// Calls to the design-files service through the core's design request command. The service's
// answers are its own; these readers accept a bare list or a list inside a wrapper object.
import { fromService, type DesignFile, type DesignProject, type DesignScope } from "./designFiles";

export type DesignRequest = (payload: Record<string, unknown>) => Promise<unknown>;

export interface DesignAuth {
  token: unknown;
  provider?: string;
}

export const PAGE_SIZE = 100;

function listOf(answer: unknown, ...members: string[]): unknown[] {
  if (Array.isArray(answer)) return answer;
  if (answer && typeof answer === "object") {
    for (const m of members) {
      const v = (answer as Record<string, unknown>)[m];
      if (Array.isArray(v)) return v;
    }
  }
  return [];
}

const base = (auth: DesignAuth): Record<string, unknown> =>
  auth.provider ? { provider: auth.provider, token: auth.token } : { token: auth.token };

/** Every file of a scope, read page by page until a short page or one that brings no new id. */
export async function listDesignScope(request: DesignRequest, auth: DesignAuth, scope: DesignScope): Promise<DesignFile[]> {
  const files: DesignFile[] = [];
  const seen = new Set<string>();
  for (let offset = 0; ; offset += PAGE_SIZE) {
    const answer = await request({
      ...base(auth),
      method: "GET",
      query: `scope=${scope}&limit=${PAGE_SIZE}&offset=${offset}`,
    });
    const page = listOf(answer, "files", "items", "data");
    let fresh = 0;
    for (const raw of page) {
      const file = fromService(raw, scope);
      if (!file || seen.has(file.id)) continue;
      seen.add(file.id);
      files.push(file);
      fresh += 1;
    }
    if (page.length < PAGE_SIZE || fresh === 0) return files;
  }
}

export async function listDesignProjects(request: DesignRequest, auth: DesignAuth): Promise<DesignProject[]> {
  const answer = await request({ ...base(auth), method: "GET", resource: "projects" });
  const out: DesignProject[] = [];
  for (const raw of listOf(answer, "projects", "items", "data")) {
    if (!raw || typeof raw !== "object") continue;
    const r = raw as Record<string, unknown>;
    const id = typeof r.id === "string" || typeof r.id === "number" ? String(r.id) : null;
    const pub = r.publicId ?? r.public_id;
    const publicId = typeof pub === "string" && pub ? pub : null;
    const name = typeof r.name === "string" ? r.name : typeof r.title === "string" ? r.title : "";
    if (id || publicId) out.push({ id, publicId, name });
  }
  return out;
}

export function trashDesign(request: DesignRequest, auth: DesignAuth, fileId: string): Promise<unknown> {
  return request({ ...base(auth), fileId, method: "DELETE" });
}

export function purgeDesign(request: DesignRequest, auth: DesignAuth, fileId: string): Promise<unknown> {
  return request({ ...base(auth), fileId, method: "DELETE", trash: true });
}

/** Answers the restored file. */
export function restoreDesign(request: DesignRequest, auth: DesignAuth, fileId: string): Promise<unknown> {
  return request({ ...base(auth), fileId, method: "POST", action: "restore", trash: true });
}
