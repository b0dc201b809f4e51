// How the shortcut page names keys and the tray on each platform.
import type { PlatformId } from "../../platform/environment";

const MAC_KEYS: Record<string, string> = {
  CommandOrControl: "⌘",
  Command: "⌘",
  Control: "⌃",
  Alt: "⌥",
  Option: "⌥",
  Shift: "⇧",
  Space: "Space",
};
const OTHER_KEYS: Record<string, string> = {
  CommandOrControl: "Ctrl",
  Command: "⌘",
  Control: "Ctrl",
  Alt: "Alt",
  Option: "⌥",
  Shift: "Shift",
  Space: "Space",
};

/** One key cap per part of an accelerator such as "CommandOrControl+Shift+Space". */
export function acceleratorKeys(accelerator: string, platform: PlatformId): string[] {
  const names = platform === "macos" ? MAC_KEYS : OTHER_KEYS;
  return accelerator
    .split("+")
    .map((p) => p.trim())
    .filter(Boolean)
    .map((p) => names[p] ?? p);
}

export function trayLabel(platform: PlatformId): string {
  if (platform === "macos") return "Значок в строке меню";
  if (platform === "windows") return "Значок на панели задач";
  return "Значок в трее";
}
