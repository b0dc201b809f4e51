// Shortcuts of the workspace shell: Ctrl on Windows and Linux, Cmd on macOS.

export type ShellCommand =
  | "back" | "forward" | "toggle-sidebar" | "new-chat" | "settings"
  | "rename-chat" | "pin-chat" | "archive-chat" | "search-chats";

export interface KeyInput {
  key: string;
  code?: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

export function shellCommand(e: KeyInput, mac: boolean): ShellCommand | null {
  const primary = mac ? e.metaKey && !e.ctrlKey : e.ctrlKey && !e.metaKey;
  if (!primary) return null;
  const key = e.key.toLowerCase();
  const code = e.code ?? "";
  if (e.altKey && !e.shiftKey) {
    if (code === "KeyR" || key === "r") return "rename-chat";
    if (code === "KeyP" || key === "p") return "pin-chat";
    return null;
  }
  if (e.shiftKey && !e.altKey) return code === "KeyA" || key === "a" ? "archive-chat" : null;
  if (e.shiftKey || e.altKey) return null;
  if (key === "[" || code === "BracketLeft") return "back";
  if (key === "]" || code === "BracketRight") return "forward";
  if (key === "b" || key === "и") return "toggle-sidebar";
  if (key === "n" || key === "т") return "new-chat";
  if (key === "," || code === "Comma") return "settings";
  if (key === "k" || key === "л") return "search-chats";
  return null;
}

/** A menu shortcut for this platform: Mac symbols on macOS, else Ctrl+, Alt+, Shift+ in that order. */
export function shortcutText(shortcut: string, mac: boolean): string {
  if (!shortcut || mac) return shortcut;
  const mods: string[] = [];
  let rest = shortcut;
  if (/[⌘⌃]/.test(rest)) mods.push("Ctrl+");
  if (rest.includes("⌥")) mods.push("Alt+");
  if (rest.includes("⇧")) mods.push("Shift+");
  rest = rest.replace(/[⌘⌃⌥⇧]/g, "");
  return mods.join("") + rest;
}
