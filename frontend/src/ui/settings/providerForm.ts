// The rules of the provider settings: which providers are listed, how a typed address is checked
// before it is stored, and what a provider key may look like.
import { checkDuvodBase, requireSafeTransport, trimBase } from "../../model/endpoints";
import { AgentProtocolError } from "../../model/errors";

export type ProviderId = "ollama" | "lmstudio" | "api" | "gigachat" | "duvod" | "timeweb" | "codex";

export interface ProviderRow {
  id: ProviderId;
  title: string;
  /** Reached over the network: shown and used only while cloud models are allowed. */
  cloud: boolean;
  /** Has an address of its own (Codex has none). */
  address: boolean;
  /** Its key lives in the secure store. */
  key: boolean;
}

export const PROVIDER_ROWS: ProviderRow[] = [
  { id: "ollama", title: "Ollama", cloud: false, address: true, key: false },
  { id: "lmstudio", title: "LM Studio", cloud: false, address: true, key: false },
  { id: "api", title: "OpenAI-совместимый API", cloud: true, address: true, key: true },
  { id: "gigachat", title: "GigaChat", cloud: true, address: true, key: true },
  { id: "duvod", title: "Duvod", cloud: true, address: true, key: true },
  { id: "timeweb", title: "Timeweb", cloud: true, address: true, key: true },
  { id: "codex", title: "Codex", cloud: true, address: false, key: false },
];

export const GIGACHAT_SCOPES = ["GIGACHAT_API_PERS", "GIGACHAT_API_CORP", "GIGACHAT_API_B2B"] as const;

export const keyName = (provider: string) => `modelProviders.${provider}.apiKey`;

export type Checked = { ok: true; value: string } | { ok: false; error: string };

const BAD_ADDRESS = "Укажите адрес, начинающийся с http:// или https://, без логина, пароля, параметров и #.";

/** A typed address as it is stored (trailing slashes dropped), or why it is refused. Empty clears it. */
export function checkProviderAddress(provider: ProviderId, text: string): Checked {
  const value = trimBase(text);
  if (!value) return { ok: true, value: "" };
  try {
    if (provider === "duvod") checkDuvodBase(value);
    const url = new URL(value);
    if ((url.protocol !== "http:" && url.protocol !== "https:") || url.username || url.password || url.search || url.hash)
      return { ok: false, error: BAD_ADDRESS };
    // GigaChat's proxy talks to its upstream over https only
    if (provider === "gigachat" && url.protocol !== "https:") return { ok: false, error: "Адрес Giga должен начинаться с https://" };
    if (PROVIDER_ROWS.find((r) => r.id === provider)?.cloud) requireSafeTransport(value);
  } catch (e) {
    return { ok: false, error: e instanceof AgentProtocolError ? e.message : BAD_ADDRESS };
  }
  return { ok: true, value };
}

/** A key as it is stored: trimmed; a key with blanks or line breaks inside would break the request header. */
export function checkProviderKey(text: string): Checked {
  const value = text.trim();
  if (!value) return { ok: false, error: "Введите ключ." };
  if (/[\s\u0000-\u001f\u007f]/.test(value)) return { ok: false, error: "Ключ не должен содержать пробелов и переносов строк." };
  return { ok: true, value };
}
