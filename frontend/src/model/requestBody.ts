// The provider-specific parts of a chat-completions body: which messages fields go on the wire,
// Duvod's pinned route, the Timeweb gateway's usage option and the sampling rule of the profile.
import { protocolError } from "./errors";
import type { ModelProfile } from "./profiles";
import { mapLevel, type Gateway, type Level } from "./reasoningFields";

export interface WireMessage {
  role: string;
  content: unknown;
  reasoning_content?: string;
  provider_route?: string;
}

/** The one Duvod route earlier answers came from, or null; a changed route is refused, not repeated elsewhere. */
export function duvodRoute(messages: WireMessage[]): string | null {
  const routes = new Set(messages.filter((m) => m.role === "assistant" && typeof m.provider_route === "string" && m.provider_route).map((m) => m.provider_route as string));
  if (routes.size > 1) throw protocolError("provider_route_changed", "Маршрут модели Duvod изменился. Действия не повторены.");
  return routes.size ? [...routes][0] : null;
}

export interface WireRules {
  provider: string;
  history: ModelProfile["history"];
  /** The request asks the model to reason (a level other than off). */
  reasoningOn: boolean;
  gateway: Gateway;
}

/**
 * The messages as the provider gets them: the route note never leaves, and earlier reasoning goes
 * back only to models that read it (Duvod calls it `reasoning`), never through OpenRouter.
 */
export function wireMessages<T extends WireMessage>(messages: T[], r: WireRules): T[] {
  const replay = r.provider === "duvod" || (r.history === "reasoning_content" && r.reasoningOn && r.gateway !== "openrouter");
  return messages.map((m) => {
    if (m.provider_route === undefined && m.reasoning_content === undefined) return m;
    const { provider_route: _route, reasoning_content: reasoning, ...rest } = m;
    void _route;
    if (!replay || typeof reasoning !== "string" || !reasoning) return rest as T;
    return (r.provider === "duvod" ? { ...rest, reasoning } : { ...rest, reasoning_content: reasoning }) as T;
  });
}

/** The Timeweb AI gateway reports usage only when asked: an https address whose path is /v1. */
export function isTimewebGateway(address: string | null | undefined): boolean {
  if (!address) return false;
  try {
    const u = new URL(address);
    return u.protocol === "https:" && u.pathname.replace(/\/+$/, "") === "/v1" && !u.username && !u.password && !u.search && !u.hash;
  } catch {
    return false;
  }
}

/** The temperature a cloud request may carry: some families refuse one, others only while not reasoning. */
export function sampling(profile: Pick<ModelProfile, "temperature" | "levels">, level: Level | null | undefined, temperature: number | undefined): number | undefined {
  if (temperature == null || profile.temperature === "omit") return undefined;
  if (profile.temperature === "supported" || !profile.levels.length) return temperature;
  return level && mapLevel(level, profile.levels) === "off" ? temperature : undefined;
}
