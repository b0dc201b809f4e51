// The desktop shell's own services (updater, notifications, process, window focus, folders), reached
// through the host's named-command call like any other command.
import { host } from "./host";
import { detectPlatform, type PlatformId } from "./environment";

export const NO_HOST = "Доступно в приложении Velquin Desktop";

export type HostCall = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
export type HostListen = (event: string, handler: (payload: unknown) => void) => Promise<() => Promise<void>>;

export const hostAvailable = (): boolean => host() !== null;

/** A plugin command of the shell ("plugin:<plugin>|<command>"). */
export function invokePlugin(plugin: string, command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const h = host();
  if (!h) return Promise.reject(new Error(NO_HOST));
  return h.invoke(`plugin:${plugin}|${command}`, args);
}

/** A core command that the bridge has no member for. */
export const invokeCommand: HostCall = (cmd, args = {}) => {
  const h = host();
  if (!h) return Promise.reject(new Error(NO_HOST));
  return h.invoke(cmd, args);
};

export const listenEvent: HostListen = async (event, handler) => {
  const h = host();
  if (!h) throw new Error(NO_HOST);
  return h.listen(event, (e) => handler(e.payload));
};

export const currentPlatform = (): PlatformId => detectPlatform();

/** The desktop host pops up menus of its own; the browser host has none, so the browser's own must show. */
export const hostHasOwnMenus = (): boolean => host()?.kind === "desktop";

/** File dialogs, global shortcuts, launch at login and the tray belong to the desktop window; the browser host has none. */
export const inDesktopWindow = (): boolean => host()?.kind === "desktop";

/** The window's focus as the shell sees it; the browser host has no native window to ask. */
export async function windowFocused(): Promise<boolean> {
  try {
    const answer = await invokePlugin("window", "is_focused");
    if (typeof answer === "boolean") return answer;
  } catch {
    // fall through to the page's own view of focus
  }
  return typeof document.hasFocus === "function" ? document.hasFocus() : true;
}

/** The user's home folder as the shell knows it, or null where it does not say. */
export async function homeFolder(): Promise<string | null> {
  try {
    const answer = await invokePlugin("path", "resolve_directory", { directory: "home" });
    return typeof answer === "string" && answer ? answer : null;
  } catch {
    return null;
  }
}

/** A random id of URL-safe letters; randomUUID is missing outside secure contexts. */
export function randomId(bytes = 16): string {
  const data = new Uint8Array(bytes);
  crypto.getRandomValues(data);
  return Array.from(data, (b) => b.toString(16).padStart(2, "0")).join("");
}
