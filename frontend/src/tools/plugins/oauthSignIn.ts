// Signing in to a remote MCP server that asks for it. The core runs the whole sign-in in the
// user's browser and keeps the tokens in the account's secure store; the page only starts it,
// cancels it, signs out and shows where a server stands.
import { errorText } from "../../bridge/bridge";
import type { ConnectionStatus } from "./pluginConnections";
import type { ServerConfig } from "./serverConfig";

// the core's error when a server wants a sign-in the account does not hold
export const SIGN_IN_NEEDED = "MCP OAuth: нужно войти в сервис";
// the page event of a call a server refused for want of a sign-in: {serverId, message}
export const MCP_SIGN_IN_NEEDED = "velquin:mcp-sign-in-needed";
// the core's answer to a sign-in the user cancelled (or a newer one replaced): no error to show
export const SIGN_IN_CANCELLED = "MCP OAuth: вход отменён";

export interface OAuthBridge {
  mcpOAuthSignIn?: (url: string) => Promise<unknown>;
  mcpOAuthCancel?: (url: string) => Promise<unknown>;
  mcpOAuthStatus?: (url: string) => Promise<unknown>;
  mcpOAuthSignOut?: (url: string) => Promise<unknown>;
}

export interface SignInStatus {
  signedIn: boolean;
  // seconds since the epoch; null when the server gave no lifetime
  expiresAt: number | null;
  refreshable: boolean;
  issuer: string | null;
}

export const NOT_SIGNED_IN: SignInStatus = { signedIn: false, expiresAt: null, refreshable: false, issuer: null };

export function readSignInStatus(answer: unknown): SignInStatus {
  const a = (answer ?? {}) as Record<string, unknown>;
  if (a.signedIn !== true) return NOT_SIGNED_IN;
  return {
    signedIn: true,
    expiresAt: typeof a.expiresAt === "number" ? a.expiresAt : null,
    refreshable: a.refreshable === true,
    issuer: typeof a.issuer === "string" ? a.issuer : null,
  };
}

export function needsSignIn(connection: ConnectionStatus | undefined): boolean {
  return connection?.status === "error" && connection.message.includes(SIGN_IN_NEEDED);
}

export type ConnectorAction = "connect" | "signIn" | "cancel" | "signOut";

export interface ConnectorRow {
  text: string;
  actions: ConnectorAction[];
}

// What the connector's row says and offers. A sign-in is offered where the server asked for one
// or the stored one can no longer be renewed; signing out wherever one is stored.
export function connectorRow(input: {
  connection: ConnectionStatus | undefined;
  signIn: SignInStatus;
  signingIn: boolean;
  toolCount?: number;
  nowSeconds: number;
}): ConnectorRow {
  const { connection, signIn } = input;
  const signOut: ConnectorAction[] = signIn.signedIn ? ["signOut"] : [];
  if (input.signingIn) return { text: "Ждём вход в браузере…", actions: ["cancel"] };
  if (connection?.status === "starting") return { text: connection.note ?? "Подключается…", actions: [] };
  const lapsed = signIn.signedIn && !signIn.refreshable && signIn.expiresAt !== null && signIn.expiresAt <= input.nowSeconds;
  if (needsSignIn(connection) || (lapsed && connection?.status !== "running")) {
    return { text: lapsed ? "Срок входа истёк — войдите снова" : "Нужно войти в сервис", actions: ["signIn", ...signOut] };
  }
  if (connection?.status === "running") {
    const tools = input.toolCount === undefined ? "" : ": инструментов " + input.toolCount;
    return { text: (connection.oauth ? "Подключён, вход выполнен" : "Подключён") + tools, actions: signOut };
  }
  if (connection?.status === "error") return { text: "Ошибка: " + errorText(connection.message), actions: ["connect", ...signOut] };
  return { text: signIn.signedIn ? "Вход выполнен, не подключён" : "Не подключён", actions: ["connect", ...signOut] };
}

export const ADDRESS_NEEDED = "Адрес сервера должен начинаться с https:// (http:// — только для этого компьютера)";

const LOOPBACK = new Set(["localhost", "127.0.0.1", "[::1]"]);

// A remote server the user adds by its address: https, or plain http on this computer only. Its id
// is the host made safe, with a number when the list has it already.
export function remoteServerConfig(address: string, name: string, taken: ReadonlySet<string>): ServerConfig {
  let parsed: URL;
  try {
    parsed = new URL(address.trim());
  } catch {
    throw new Error(ADDRESS_NEEDED);
  }
  const plain = parsed.protocol === "http:" && LOOPBACK.has(parsed.hostname);
  if ((parsed.protocol !== "https:" && !plain) || parsed.username || parsed.password) throw new Error(ADDRESS_NEEDED);
  const base = parsed.hostname.toLowerCase().replace(/[^a-z0-9_-]+/g, "-").replace(/^-+|-+$/g, "") || "server";
  let id = base;
  for (let n = 2; taken.has(id); n++) id = base + "-" + n;
  const label = name.trim();
  return { id, transport: "http", url: parsed.href, bearer: null, enabled: true, ...(label ? { name: label } : {}) };
}
