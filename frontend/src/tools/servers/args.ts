// Models use many names for the same argument; each tool reads the first one present.
export type Args = Record<string, unknown>;

export function textArg(args: Args, ...keys: string[]): string | undefined {
  for (const key of keys) if (typeof args[key] === "string") return args[key] as string;
  return undefined;
}

export function intArg(args: Args, ...keys: string[]): number | undefined {
  for (const key of keys) {
    const v = args[key];
    if (typeof v === "number" && Number.isInteger(v)) return v;
    if (typeof v === "string" && /^-?\d+$/.test(v.trim())) return Number(v.trim());
  }
  return undefined;
}

export const PATH_KEYS = ["path", "file", "file_path", "filepath", "filename", "relative"];
export const QUERY_KEYS = ["query", "q", "search", "text"];
export const CONTENT_KEYS = ["content", "text", "body"];

export const pathArg = (args: Args) => textArg(args, ...PATH_KEYS);
export const queryArg = (args: Args) => textArg(args, ...QUERY_KEYS);
export const contentArg = (args: Args) => textArg(args, ...CONTENT_KEYS);

export const utf8Length = (text: string) => new TextEncoder().encode(text).length;

export function clamp(value: number, low: number, high: number): number {
  return Math.min(high, Math.max(low, value));
}
