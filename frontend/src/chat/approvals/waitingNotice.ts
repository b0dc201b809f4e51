// A question left waiting while the user is away gets one system notification of its own.
import type { ApprovalPayload } from "./toolExecutor";

export const WAITING_NOTICE = { afterMs: 30_000, checkEveryMs: 2_000 };

export interface WaitingItem {
  /** The same object for as long as the request waits. */
  key: object;
  title: string;
  text: string;
}

export interface NoticePort {
  now: () => number;
  focused: () => Promise<boolean>;
  send: (title: string, body: string) => Promise<unknown>;
}

const cut = (text: string, n: number) => (text.length > n ? text.slice(0, n - 1) + "…" : text);

/** The notification's title: the chat's title or its project folder's name, or the product's. */
export function noticeTitle(chatTitle: string | null | undefined, projectPath: string | null | undefined): string {
  const folder = projectPath ? projectPath.replace(/[\\/]+$/, "").split(/[\\/]/).pop() : "";
  return cut((chatTitle ?? "").trim() || folder || "Velquin", 80);
}

/** A short description of what waits for the user. */
export function describeApproval(p: ApprovalPayload): string {
  if (p.hostCommand) return cut(p.hostCommand.command, 120);
  if (p.preview) return p.preview.path;
  if (p.mailPreview) return p.mailPreview.subject || p.entry.mcpName;
  if (p.mailChangePreview) return `${p.mailChangePreview.label}: ${p.mailChangePreview.subject}`;
  return p.entry.mcpName;
}

export class WaitingNotices {
  private since = new WeakMap<object, number>();
  private sent = new WeakSet<object>();

  constructor(private port: NoticePort, private afterMs = WAITING_NOTICE.afterMs) {}

  /** Looks at what waits now; each request past the wait is announced once while the window is away. */
  async check(items: readonly WaitingItem[]): Promise<number> {
    const now = this.port.now();
    const due = items.filter((item) => {
      if (!this.since.has(item.key)) this.since.set(item.key, now);
      return !this.sent.has(item.key) && now - this.since.get(item.key)! > this.afterMs;
    });
    if (!due.length || (await this.port.focused())) return 0;
    for (const item of due) {
      this.sent.add(item.key);
      await this.port.send(item.title, "Нужно разрешение" + ": " + item.text).catch(() => undefined);
    }
    return due.length;
  }
}
