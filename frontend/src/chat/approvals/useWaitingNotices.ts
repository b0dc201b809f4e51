// While an approval (or a Codex request) waits, the view looks every few seconds whether to tell the
// user who is away.
import { useEffect } from "react";
import { desktopNotifications } from "../../notifications/desktopNotifications";
import { windowFocused } from "../../platform/shellServices";
import { approvalView, type CodexApprovals } from "../../tools/codex/codexApprovals";
import type { ApprovalQueue } from "./queue";
import type { ApprovalPayload } from "./toolExecutor";
import { describeApproval, noticeTitle, WAITING_NOTICE, WaitingNotices, type WaitingItem } from "./waitingNotice";

export function useWaitingNotices(queue: ApprovalQueue<ApprovalPayload>, codex: CodexApprovals): void {
  useEffect(() => {
    const notices = new WaitingNotices({
      now: () => Date.now(),
      focused: windowFocused,
      send: (title, body) => desktopNotifications().send({ title, body }),
    });
    const timer = setInterval(() => {
      const items: WaitingItem[] = queue.payloads().map((p) => ({ key: p, title: noticeTitle(p.chatTitle, p.projectPath), text: describeApproval(p) }));
      const request = codex.current;
      if (request) {
        const view = approvalView(request);
        items.push({ key: request, title: noticeTitle(null, view.cwd ?? null), text: view.command ?? view.reason });
      }
      if (items.length) void notices.check(items);
    }, WAITING_NOTICE.checkEveryMs);
    return () => clearInterval(timer);
  }, [queue, codex]);
}
