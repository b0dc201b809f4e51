// Colour variables of the code themes the settings offer, by theme name.

export type CodeThemeVars = Readonly<Record<string, string>>;

const theme = (bg: string, fg: string, keyword: string, string: string, comment: string, add: string, del: string) => ({
  "--code-bg": bg,
  "--code-fg": fg,
  "--code-keyword": keyword,
  "--code-string": string,
  "--code-comment": comment,
  "--code-add": add,
  "--code-del": del,
});

export const CODE_THEMES: Readonly<Record<string, CodeThemeVars>> = {
  "velquin-light": theme("#f6f6f8", "#222228", "#6a4cff", "#1a7f37", "#8d8d99", "#1a7f37", "#cf222e"),
  "github-light": theme("#ffffff", "#1f2328", "#cf222e", "#0a3069", "#6e7781", "#1a7f37", "#cf222e"),
  "solarized-light": theme("#fdf6e3", "#586e75", "#859900", "#2aa198", "#93a1a1", "#859900", "#dc322f"),
  "velquin-dark": theme("#0a0a0c", "#ececf1", "#8b7bff", "#3fb950", "#8d8d99", "#3fb950", "#f85149"),
  "github-dark": theme("#0d1117", "#e6edf3", "#ff7b72", "#a5d6ff", "#8b949e", "#3fb950", "#f85149"),
  monokai: theme("#272822", "#f8f8f2", "#f92672", "#e6db74", "#75715e", "#a6e22e", "#f92672"),
};

export const CODE_THEME_VARIABLES = Object.keys(CODE_THEMES["velquin-dark"]);

/** The variables of a theme; a name the table does not know falls back to the mode's own theme. */
export function codeThemeVars(name: unknown, dark: boolean): CodeThemeVars {
  const known = typeof name === "string" && Object.prototype.hasOwnProperty.call(CODE_THEMES, name);
  return known ? CODE_THEMES[name as string] : CODE_THEMES[dark ? "velquin-dark" : "velquin-light"];
}
