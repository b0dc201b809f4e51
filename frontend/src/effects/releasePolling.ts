// Looks for runtime releases while the workspace is open.
import { updateNotice, type ReleaseOutcome } from "./releaseCheck";
import type { Timers } from "./timers";

export interface ReleasePollingDeps {
  timers: Timers;
  everyMs: number;
  allowEveryMs: number;
  autoDownload(): boolean;
  check(allowReleases: boolean): Promise<ReleaseOutcome | null>;
  notify(title: string, description: string): void;
}

export function startReleasePolling(deps: ReleasePollingDeps): () => void {
  let running = false;
  let stopped = false;
  let allowedAt = deps.timers.now();

  const tick = async () => {
    if (running || stopped) return;
    running = true;
    try {
      let allow = false;
      if (deps.autoDownload() && deps.timers.now() - allowedAt >= deps.allowEveryMs) {
        allow = true;
        allowedAt = deps.timers.now();
      }
      const outcome = await deps.check(allow);
      if (outcome?.updated && !stopped) {
        const notice = updateNotice(outcome);
        deps.notify(notice.title, notice.description);
      }
    } catch {
      // the next tick tries again
    } finally {
      running = false;
    }
  };

  const interval = deps.timers.setInterval(() => void tick(), deps.everyMs);
  return () => {
    stopped = true;
    deps.timers.clearInterval(interval);
  };
}
