// Codex asks before it runs a command or applies a change outside the rights it was given. One such
// request is on screen at a time: a newer one takes the place of the one shown.

type Json = Record<string, unknown>;

export interface CodexApprovalRequest {
  id: unknown;
  method: string;
  params: Json;
}

export type CodexDecision = "decline" | "acceptForSession" | "accept";

export interface CodexApprovalView {
  title: string;
  reason: string;
  command?: string;
  cwd?: string;
  buttons: Array<{ label: string; decision: CodexDecision }>;
}

export const DEFAULT_REASON = "Ассистент запрашивает разрешение на действие вне текущих прав.";

const obj = (v: unknown): Json => (v && typeof v === "object" && !Array.isArray(v) ? (v as Json) : {});
const text = (v: unknown) => (typeof v === "string" && v.trim() ? v : undefined);

/** What the dialog shows for a request. */
export function approvalView(request: CodexApprovalRequest): CodexApprovalView {
  const p = request.params;
  const command = Array.isArray(p.command) ? p.command.filter((c) => typeof c === "string").join(" ") || undefined : text(p.command);
  const cwd = text(p.cwd);
  return {
    title: "Требуется подтверждение",
    reason: text(p.reason) ?? DEFAULT_REASON,
    ...(command ? { command } : {}),
    ...(cwd ? { cwd } : {}),
    buttons: [
      { label: "Отклонить", decision: "decline" },
      { label: "Разрешать в этой сессии", decision: "acceptForSession" },
      { label: "Разрешить один раз", decision: "accept" },
    ],
  };
}

export function approvalRequestOf(payload: unknown): CodexApprovalRequest | null {
  const e = obj(payload);
  if (!("id" in e) || typeof e.method !== "string") return null;
  return { id: e.id, method: e.method, params: obj(e.params) };
}

export interface CodexApprovalBridge {
  onCodexApproval(handler: (payload: unknown) => void): unknown;
  codexApprovalRespond(requestId: unknown, decision: string): Promise<unknown>;
}

export function codexApprovalBridgeOf(candidate: unknown): CodexApprovalBridge | null {
  const b = obj(candidate);
  return typeof b.onCodexApproval === "function" && typeof b.codexApprovalRespond === "function" ? (b as unknown as CodexApprovalBridge) : null;
}

/** The Codex request on screen, for the page's life; views subscribe to its changes. */
export class CodexApprovals {
  private shown: CodexApprovalRequest | null = null;
  private bridge: CodexApprovalBridge | null = null;
  private listeners = new Set<() => void>();
  private onRequest: ((request: CodexApprovalRequest) => void) | null = null;

  get current(): CodexApprovalRequest | null {
    return this.shown;
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => void this.listeners.delete(fn);
  }

  /** Subscribed once; `onRequest` hears of each new request (the permission notification). */
  install(bridge: CodexApprovalBridge | null, onRequest: (request: CodexApprovalRequest) => void): void {
    this.onRequest = onRequest;
    if (!bridge || this.bridge) return;
    this.bridge = bridge;
    bridge.onCodexApproval((payload) => {
      const request = approvalRequestOf(payload);
      if (request) this.show(request);
    });
  }

  show(request: CodexApprovalRequest): void {
    this.shown = request;
    this.onRequest?.(request);
    this.changed();
  }

  /** Sends the decision for the request shown; an answer for one already replaced is dropped. */
  async respond(request: CodexApprovalRequest, decision: CodexDecision): Promise<void> {
    if (this.shown !== request) return;
    this.shown = null;
    this.changed();
    await this.bridge?.codexApprovalRespond(request.id, decision);
  }

  private changed(): void {
    for (const fn of this.listeners) fn();
  }
}

export const codexApprovals = new CodexApprovals();
