// Provider addresses: how a base becomes the endpoint of a dialect, and which bases may be called.
import { protocolError } from "./errors";

export const trimBase = (base: string) => base.trim().replace(/\/+$/, "");

const VERSIONED = /\/v\d+$/;

/** Joins a catalogue or probe path onto a cloud base ("models" → …/v1/models). */
export function joinCatalogPath(base: string, path: string): string {
  const b = trimBase(base);
  return VERSIONED.test(new URL(b).pathname) ? `${b}/${path}` : `${b}/v1/${path}`;
}

function checkedUrl(base: string): URL {
  let url: URL;
  try {
    url = new URL(trimBase(base));
  } catch {
    throw protocolError("invalid_input", "Некорректный или слишком большой запрос шага модели.");
  }
  if ((url.protocol !== "http:" && url.protocol !== "https:") || url.username || url.password || url.search || url.hash)
    throw protocolError("invalid_input", "Некорректный или слишком большой запрос шага модели.");
  return url;
}

function withPath(url: URL, path: string): string {
  return `${url.origin}${path}`;
}

export function chatCompletionsUrl(base: string): string {
  const url = checkedUrl(base);
  const path = url.pathname.replace(/\/+$/, "");
  if (path.endsWith("/chat/completions")) return withPath(url, path);
  return withPath(url, `${VERSIONED.test(path) ? path : `${path}/v1`}/chat/completions`);
}

export function responsesUrl(base: string): string {
  const url = checkedUrl(base);
  let path = url.pathname.replace(/\/+$/, "");
  if (path.endsWith("/responses")) return withPath(url, path);
  if (path.endsWith("/chat/completions")) path = path.slice(0, -"/chat/completions".length);
  return withPath(url, `${VERSIONED.test(path) ? path : `${path}/v1`}/responses`);
}

function ipv4(host: string): number[] | null {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(host);
  if (!m) return null;
  const parts = m.slice(1).map(Number);
  return parts.every((p) => p <= 255) ? parts : null;
}

export function isLoopbackHost(hostname: string): boolean {
  const h = hostname.toLowerCase().replace(/^\[|\]$/g, "");
  if (h === "localhost" || h.endsWith(".localhost") || h === "::1") return true;
  const v4 = ipv4(h);
  return v4 != null && v4[0] === 127;
}

/** Loopback, private-network and link-local hosts: the only ones plain http may reach. */
export function isPrivateHost(hostname: string): boolean {
  const h = hostname.toLowerCase().replace(/^\[|\]$/g, "");
  if (isLoopbackHost(h)) return true;
  if (h.endsWith(".local") || h.endsWith(".lan") || h.endsWith(".internal") || h.endsWith(".home.arpa")) return true;
  const v4 = ipv4(h);
  if (v4) {
    const [a, b] = v4;
    return a === 10 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168) || (a === 169 && b === 254);
  }
  if (h.includes(":")) return /^f[cd]/.test(h) || /^fe[89ab]/.test(h);
  return false;
}

/** Refuses plain http to a public host: a key or a conversation would cross the internet unencrypted. */
export function requireSafeTransport(address: string): void {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    throw protocolError("invalid_input", "Некорректный или слишком большой запрос шага модели.");
  }
  if (url.protocol === "https:") return;
  if (url.protocol === "http:" && isPrivateHost(url.hostname)) return;
  throw protocolError(
    "insecure_provider_url",
    "Адрес провайдера без https допустим только для этого компьютера или локальной сети.",
  );
}

/** A key goes only to the address it was configured for (or the loopback proxy standing in for it). */
export function keyMayGoTo(requestUrl: string, allowedBases: Array<string | null | undefined>): boolean {
  let target: URL;
  try {
    target = new URL(requestUrl);
  } catch {
    return false;
  }
  return allowedBases.some((base) => {
    if (!base) return false;
    try {
      const b = new URL(trimBase(base));
      const path = b.pathname.replace(/\/+$/, "");
      return b.origin === target.origin && (target.pathname === path || target.pathname.startsWith(`${path}/`) || path === "");
    } catch {
      return false;
    }
  });
}

const DUVOD_PAGES = /^\/(dashboard|docs?|documentation|settings|keys|api-keys|account|billing|cabinet|lk|login|pricing)(\/|$)/;
const DUVOD_PAGE_HOSTS = /^(docs|dashboard|app|cabinet|lk|console)\./;

/**
 * The Duvod base a user typed, checked: an http(s) address without credentials, query or
 * fragment, and not a page of the dashboard or documentation (people paste those by mistake).
 */
export function checkDuvodBase(base: string): string {
  const trimmed = trimBase(base);
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    throw protocolError("invalid_provider_url", "Укажите корректный адрес API Duvod.");
  }
  if ((url.protocol !== "http:" && url.protocol !== "https:") || url.username || url.password || url.search || url.hash)
    throw protocolError("invalid_provider_url", "Укажите корректный адрес API Duvod.");
  if (DUVOD_PAGE_HOSTS.test(url.hostname.toLowerCase()) || DUVOD_PAGES.test(url.pathname.toLowerCase()))
    throw protocolError("invalid_provider_url", "Укажите адрес API Duvod, а не страницу кабинета. Ключ вводится отдельно.");
  return trimmed;
}
