import { member } from "../bridge/bridge";

const LIMIT = 50;
let sent = 0;
let installed = false;

export function formatReport(label: string, value: unknown): string {
  let body: string;
  if (value instanceof Error) {
    const stack = (value.stack ?? "").split("\n").slice(0, 8).join("\n");
    body = `${value.name}: ${value.message}\n${stack}`;
  } else if (value && typeof value === "object" && "message" in value) {
    body = String((value as { message: unknown }).message);
  } else {
    body = String(value);
  }
  return `[${label}] ${body}`;
}

export function reportError(label: string, value: unknown): void {
  try {
    const log = member("logWebviewError");
    if (!log || sent >= LIMIT) return;
    sent += 1;
    Promise.resolve(log(formatReport(label, value))).catch(() => undefined);
  } catch {
    // a report must never throw
  }
}

export function installErrorHandlers(): void {
  if (installed) return;
  installed = true;
  window.addEventListener("error", (e) => reportError("window", e.error ?? e.message));
  window.addEventListener("unhandledrejection", (e) => reportError("promise", e.reason));
}

export const __testing = { reset: () => (sent = 0) };
