// Plugin marketplaces: a GitHub repository's catalogue (.claude-plugin/marketplace.json) read into
// the plugins and skills it offers, each with the GitHub source the core installs it from, and the
// last fetched catalogues kept on this device.
import { readJson, writeJson } from "../../storage/local";

export const MARKETPLACE_CACHE_KEY = "velquin_desktop_marketplace_cache_v1";
export const MARKET_TAB_KEY = "velquin_desktop_market_tab_v1";
export const SKILLS_DISABLED_KEY = "velquin_desktop_skills_disabled_v1";
// sent on the window when skills were installed, written or switched on or off
export const SKILLS_CHANGED = "velquin:skills-changed";

export const UNSUPPORTED_SOURCE = "Источник плагина пока не поддерживается: устанавливаются только репозитории GitHub";

// Where a plugin lives: a GitHub repository, a ref and a folder in it.
export interface GitHubPlace {
  repo: string;
  ref: string | null;
  path: string[];
}

export interface MarketPlugin {
  // "<owner>/<repo>:<name>": what the model names in plugin_install
  id: string;
  name: string;
  description: string;
  version: string | null;
  marketplace: string;
  // the reference the core installs from, or null with the reason in `unsupported`
  source: string | null;
  unsupported?: string;
  skills: string[];
  manifest: Record<string, unknown>;
}

export interface MarketSkill {
  // "<owner>/<repo>:<plugin>/<folder>"
  id: string;
  name: string;
  plugin: string;
  marketplace: string;
  source: string;
}

export interface Marketplace {
  repo: string;
  name: string;
  fetchedAt: number;
  plugins: MarketPlugin[];
  skills: MarketSkill[];
}

const REPO = /^[A-Za-z0-9._-]{1,100}\/[A-Za-z0-9._-]{1,100}$/;
const REF = /^[A-Za-z0-9+\-.@_]+$/;

const text = (v: unknown) => (typeof v === "string" ? v : "");

/** Path segments without "." and empty ones; null when one climbs out or is not plain. */
export function pathSegments(path: string): string[] | null {
  const parts = path.split("/").filter((p) => p !== "" && p !== ".");
  return parts.some((p) => p === ".." || p.includes("\\")) ? null : parts;
}

/** The text the core's GitHub reader takes: owner/repo, with /tree/<ref>/<path> when either is set. */
export function githubReference(place: GitHubPlace): string {
  if (!place.ref && place.path.length === 0) return place.repo;
  return [place.repo, "tree", place.ref ?? "HEAD", ...place.path].join("/");
}

function githubUrl(url: string): GitHubPlace | null {
  const m = /^https:\/\/(?:www\.)?github\.com\/([A-Za-z0-9._-]+)\/([A-Za-z0-9._-]+?)(?:\.git)?\/?$/.exec(url.trim());
  return m ? { repo: m[1] + "/" + m[2], ref: null, path: [] } : null;
}

/** Where a catalogue entry's "source" points; a relative one lies in the marketplace's own repository. */
export function pluginPlace(marketplace: string, source: unknown): GitHubPlace | null {
  if (typeof source === "string") {
    if (source.includes("://")) return githubUrl(source);
    const path = pathSegments(source);
    return path ? { repo: marketplace, ref: null, path } : null;
  }
  if (!source || typeof source !== "object") return null;
  const s = source as Record<string, unknown>;
  if (s.source === "github" && REPO.test(text(s.repo))) {
    const path = pathSegments(text(s.path));
    const ref = text(s.ref) || null;
    if (!path || (ref && !REF.test(ref))) return null;
    return { repo: text(s.repo), ref, path };
  }
  if (s.source === "url") return githubUrl(text(s.url));
  return null;
}

function folderName(path: string): string {
  const parts = pathSegments(path) ?? [];
  return parts[parts.length - 1] ?? "";
}

/** The plugins and skills of a fetched catalogue; entries without a name are left out. */
export function readMarketplace(repo: string, catalog: unknown, now = Date.now()): Marketplace {
  const c = (catalog && typeof catalog === "object" ? catalog : {}) as Record<string, unknown>;
  const entries = Array.isArray(c.plugins) ? c.plugins : [];
  const plugins: MarketPlugin[] = [];
  const skills: MarketSkill[] = [];
  const seen = new Set<string>();
  for (const raw of entries) {
    if (!raw || typeof raw !== "object") continue;
    const e = raw as Record<string, unknown>;
    const name = text(e.name).trim();
    if (!name || seen.has(name)) continue;
    seen.add(name);
    const place = pluginPlace(repo, e.source);
    const listed = Array.isArray(e.skills) ? e.skills.filter((s): s is string => typeof s === "string") : [];
    plugins.push({
      id: repo + ":" + name,
      name,
      description: text(e.description),
      version: text(e.version) || null,
      marketplace: repo,
      source: place ? githubReference(place) : null,
      ...(place ? {} : { unsupported: UNSUPPORTED_SOURCE }),
      skills: listed,
      manifest: e,
    });
    if (!place) continue;
    for (const skill of listed) {
      const path = pathSegments(skill);
      const folder = folderName(skill);
      if (!path || !folder) continue;
      skills.push({
        id: repo + ":" + name + "/" + folder,
        name: folder,
        plugin: name,
        marketplace: repo,
        source: githubReference({ ...place, path: [...place.path, ...path] }),
      });
    }
  }
  return { repo, name: text(c.name) || repo, fetchedAt: now, plugins, skills };
}

/** What plugin_install_github takes for a catalogue plugin. */
export function installSpec(plugin: MarketPlugin): { source: string; name: string; manifest: unknown; skills: string[]; marketplace: string } {
  return { source: plugin.source ?? "", name: plugin.name, manifest: plugin.manifest, skills: plugin.skills, marketplace: plugin.marketplace };
}

export function readMarketCache(): Marketplace[] {
  const list = readJson<unknown>(MARKETPLACE_CACHE_KEY, []);
  return Array.isArray(list) ? list.filter((m): m is Marketplace => !!m && typeof m === "object" && typeof (m as Marketplace).repo === "string" && Array.isArray((m as Marketplace).plugins) && Array.isArray((m as Marketplace).skills)) : [];
}

/** Keeps the newest fetch of each marketplace, in the order they were first added. */
export function rememberMarketplace(market: Marketplace): Marketplace[] {
  const list = readMarketCache();
  const at = list.findIndex((m) => m.repo === market.repo);
  const next = at >= 0 ? list.map((m, i) => (i === at ? market : m)) : [...list, market];
  writeJson(MARKETPLACE_CACHE_KEY, next);
  return next;
}

export function forgetMarketplace(repo: string): Marketplace[] {
  const next = readMarketCache().filter((m) => m.repo !== repo);
  writeJson(MARKETPLACE_CACHE_KEY, next);
  return next;
}

export type MarketEntry = { kind: "plugin"; plugin: MarketPlugin } | { kind: "skill"; skill: MarketSkill };

export function findMarketEntry(id: string, markets: Marketplace[] = readMarketCache()): MarketEntry | null {
  for (const m of markets) {
    const plugin = m.plugins.find((p) => p.id === id);
    if (plugin) return { kind: "plugin", plugin };
    const skill = m.skills.find((s) => s.id === id);
    if (skill) return { kind: "skill", skill };
  }
  return null;
}

/** Entries whose id, name or description holds a word of the query (all of them without one). */
export function matchingMarketEntries(query: string | undefined, markets: Marketplace[] = readMarketCache()): MarketEntry[] {
  const words = (query ?? "").toLowerCase().split(/[^\p{L}\p{N}_-]+/u).filter((w) => w.length > 1);
  const all: MarketEntry[] = markets.flatMap((m) => [
    ...m.plugins.map((plugin): MarketEntry => ({ kind: "plugin", plugin })),
    ...m.skills.map((skill): MarketEntry => ({ kind: "skill", skill })),
  ]);
  if (words.length === 0) return all;
  return all.filter((e) => {
    const t = (e.kind === "plugin" ? [e.plugin.id, e.plugin.name, e.plugin.description] : [e.skill.id, e.skill.name, e.skill.plugin]).join(" ").toLowerCase();
    return words.some((w) => t.includes(w));
  });
}

export function disabledSkills(): string[] {
  const list = readJson<unknown>(SKILLS_DISABLED_KEY, []);
  return Array.isArray(list) ? list.filter((n): n is string => typeof n === "string") : [];
}

export function setSkillEnabled(name: string, enabled: boolean): string[] {
  const rest = disabledSkills().filter((n) => n !== name);
  const next = enabled ? rest : [...rest, name];
  writeJson(SKILLS_DISABLED_KEY, next);
  if (typeof window !== "undefined") window.dispatchEvent(new CustomEvent(SKILLS_CHANGED));
  return next;
}
