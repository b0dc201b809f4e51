// What the edition ships of MCP servers. The standard edition offers the whole catalogue with its
// inputs; the local-only one offers only the catalogue entries its profile lists, without inputs,
// and starts them as the profile configures them.
import { deploymentProfile, type DeploymentProfile } from "../../boot/profile";
import { CATALOGUE, type CatalogueEntry } from "./catalogue";
import { normaliseServer } from "./serverList";
import type { ServerConfig } from "./serverConfig";

type ProfilePlugin = Record<string, unknown> & { id: string };

function profilePlugins(profile: DeploymentProfile): ProfilePlugin[] {
  if (profile.edition !== "onprem" || !Array.isArray(profile.plugins)) return [];
  const seen = new Set<string>();
  return profile.plugins.filter((p): p is ProfilePlugin => {
    if (!p || typeof p !== "object" || typeof p.id !== "string" || !p.id || seen.has(p.id)) return false;
    seen.add(p.id);
    return true;
  });
}

/** The catalogue as this edition offers it. */
export function offeredCatalogue(profile: DeploymentProfile = deploymentProfile()): CatalogueEntry[] {
  if (profile.edition !== "onprem") return CATALOGUE;
  const listed = new Set(profilePlugins(profile).map((p) => p.id));
  return CATALOGUE.filter((e) => listed.has(e.id)).map((e) => ({ ...e, parameters: [] }));
}

const LAUNCH_KEYS = ["transport", "url", "bearer", "command", "args", "env", "cwd", "framing", "timeoutMs", "name", "description"] as const;
const PLACEHOLDER = /\{\{\w+\}\}/;

// A listed plugin as a server: the profile's own launch fields over the catalogue's; an argument the
// catalogue left for a user input is dropped, since this edition asks for none.
function editionServer(plugin: ProfilePlugin): ServerConfig | null {
  const entry = CATALOGUE.find((e) => e.id === plugin.id);
  const fromCatalogue: Record<string, unknown> = entry
    ? {
        transport: entry.transport,
        name: entry.name,
        description: entry.description,
        ...(entry.transport === "http" ? { url: entry.url } : { command: entry.command, args: (entry.args ?? []).filter((a) => !PLACEHOLDER.test(a)) }),
      }
    : {};
  const own: Record<string, unknown> = {};
  for (const key of LAUNCH_KEYS) if (plugin[key] !== undefined) own[key] = plugin[key];
  // a profile that names its own program or address replaces the catalogue's launch as a whole
  const launch = own.command !== undefined || own.url !== undefined ? { name: fromCatalogue.name, description: fromCatalogue.description } : fromCatalogue;
  const config = normaliseServer({ ...launch, ...own, id: plugin.id, enabled: true });
  return config ? { ...config, inputs: [] } : null;
}

/** The servers the profile configures, each enabled. */
export function editionServers(profile: DeploymentProfile = deploymentProfile()): ServerConfig[] {
  return profilePlugins(profile)
    .map(editionServer)
    .filter((c): c is ServerConfig => c !== null);
}

const CATALOGUE_IDS = new Set(CATALOGUE.map((e) => e.id));

/**
 * The stored list merged with the edition's servers: the edition's configuration of its own ids wins,
 * keeping only the user's choice to switch one off. A catalogue plugin the edition does not ship is
 * left out, even when an earlier build stored it; every other stored server stays as it was.
 */
export function mergeEditionServers(stored: ServerConfig[], edition: ServerConfig[]): ServerConfig[] {
  const byId = new Map(edition.map((c) => [c.id, c]));
  const shipped = new Set(byId.keys());
  const merged = stored.filter((s) => shipped.has(s.id) || !CATALOGUE_IDS.has(s.id)).map((s) => {
    const e = byId.get(s.id);
    if (!e) return s;
    byId.delete(s.id);
    return s.enabled === false ? { ...e, enabled: false } : e;
  });
  return [...merged, ...byId.values()];
}

/** The account's server list as this edition uses it. */
export function editionServerList(stored: ServerConfig[], profile: DeploymentProfile = deploymentProfile()): ServerConfig[] {
  return profile.edition === "onprem" ? mergeEditionServers(stored, editionServers(profile)) : stored;
}
