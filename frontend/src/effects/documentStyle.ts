import { getSettingPath } from "../settings/settings";
import { CODE_THEME_VARIABLES, codeThemeVars } from "./codeThemes";

export const MONO_FALLBACK = "'Geist Mono', 'JetBrains Mono', 'SF Mono', ui-monospace, Menlo, monospace";

/** The `--mono` value: the chosen family first; quotes and backslashes would break out of the CSS string. */
export function monoFontStack(family: unknown): string {
  const clean = String(family ?? "").replace(/["'\\]/g, "").trim();
  return clean ? `'${clean}', ${MONO_FALLBACK}` : MONO_FALLBACK;
}

export function codeFontSize(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 13;
}

/** "light" and "dark" are taken as they are; anything else follows the system. */
export function isDarkMode(appearance: unknown, systemDark: boolean): boolean {
  if (appearance === "light") return false;
  if (appearance === "dark") return true;
  return systemDark;
}

export interface DocumentLook {
  dark: boolean;
  mode: "advanced" | "simple";
  vars: Record<string, string>;
  codeWrap: boolean;
  noLigatures: boolean;
}

export function documentLook(settings: unknown, systemDark: boolean): DocumentLook {
  const dark = isDarkMode(getSettingPath(settings, "appearance"), systemDark);
  const themeName = getSettingPath(settings, dark ? "code.darkTheme" : "code.lightTheme");
  return {
    dark,
    mode: dark ? "advanced" : "simple",
    vars: {
      ...codeThemeVars(themeName, dark),
      "--mono": monoFontStack(getSettingPath(settings, "code.fontFamily")),
      "--code-font-size": `${codeFontSize(getSettingPath(settings, "code.fontSize"))}px`,
    },
    codeWrap: getSettingPath(settings, "code.wrap") === true,
    noLigatures: getSettingPath(settings, "code.ligatures") === false,
  };
}

const toggleAttribute = (root: HTMLElement, name: string, on: boolean) =>
  on ? root.setAttribute(name, "") : root.removeAttribute(name);

export function applyDocumentLook(root: HTMLElement, look: DocumentLook): void {
  root.dataset.mode = look.mode;
  root.classList.toggle("dark", look.dark);
  for (const name of CODE_THEME_VARIABLES) root.style.removeProperty(name);
  for (const [name, value] of Object.entries(look.vars)) root.style.setProperty(name, value);
  toggleAttribute(root, "data-code-wrap", look.codeWrap);
  toggleAttribute(root, "data-code-no-ligatures", look.noLigatures);
}

const DARK_QUERY = "(prefers-color-scheme: dark)";

export function systemPrefersDark(): boolean {
  return typeof matchMedia === "function" && matchMedia(DARK_QUERY).matches;
}

/** Calls back whenever the system's colour scheme changes; returns the unsubscribe. */
export function watchSystemScheme(onChange: (dark: boolean) => void): () => void {
  if (typeof matchMedia !== "function") return () => undefined;
  const query = matchMedia(DARK_QUERY);
  const listener = () => onChange(query.matches);
  // older WebKitGTK builds only know the deprecated listener form
  if (typeof query.addEventListener === "function") {
    query.addEventListener("change", listener);
    return () => query.removeEventListener("change", listener);
  }
  query.addListener(listener);
  return () => query.removeListener(listener);
}
