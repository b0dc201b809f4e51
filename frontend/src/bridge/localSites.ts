import { readJson, writeJson } from "../storage/local";

const KEY = "velquin.localSites";
const LIMIT = 60;
const SITE = /^http:\/\/127\.0\.0\.1:(\d+)\/([0-9a-f]{32})(?:\/([^?#]*))?([?#].*)?$/i;

export interface LocalSite {
  token: string;
  root: string;
}

export interface LocalSiteUrl {
  port: string;
  token: string;
  relative: string;
  suffix: string;
}

export function parseLocalSiteUrl(url: string): LocalSiteUrl | null {
  const m = SITE.exec(url);
  if (!m) return null;
  let relative = m[3] ?? "";
  try {
    relative = decodeURIComponent(relative);
  } catch {
    // keep the raw path
  }
  return { port: m[1], token: m[2].toLowerCase(), relative, suffix: m[4] ?? "" };
}

export function readLocalSites(): LocalSite[] {
  const value = readJson<unknown>(KEY, []);
  if (!Array.isArray(value)) return [];
  return value.filter(
    (e): e is LocalSite => !!e && typeof e.token === "string" && typeof e.root === "string",
  );
}

export function siteRoot(path: string, relative: string): string {
  let root = path.replace(/^file:\/\//, "").replace(/\/+$/, "");
  if (relative && root.endsWith("/" + relative)) root = root.slice(0, -(relative.length + 1));
  return root;
}

export function recordLocalSite(path: string, url: string): void {
  const parsed = parseLocalSiteUrl(url);
  if (!parsed) return;
  const root = siteRoot(path, parsed.relative.replace(/\/+$/, ""));
  const rest = readLocalSites().filter((e) => e.token !== parsed.token && e.root !== root);
  writeJson(KEY, [{ token: parsed.token, root }, ...rest].slice(0, LIMIT));
}

/** After a restart the core hands out new tokens: ask again for a known site. */
export async function resolveLocalSiteUrl(
  url: string,
  localUrl: (path: string) => Promise<unknown>,
): Promise<string> {
  const parsed = parseLocalSiteUrl(url);
  if (!parsed) return url;
  const site = readLocalSites().find((e) => e.token === parsed.token);
  if (!site) return url;
  try {
    const path = parsed.relative ? `${site.root}/${parsed.relative}` : site.root;
    const fresh = await localUrl(path);
    return typeof fresh === "string" ? fresh + parsed.suffix : url;
  } catch {
    return url;
  }
}
