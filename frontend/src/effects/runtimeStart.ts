// Starts the local runtime with the options of the settings, once per distinct set of options.
import { updateNotice, type ReleaseOutcome } from "./releaseCheck";
import { sameRuntimeOptions, type RuntimeOptions } from "./runtimeOptions";
import type { Timers } from "./timers";

export interface RuntimeStarterDeps {
  timers: Timers;
  restartDelayMs: number;
  checkRelease(options: RuntimeOptions, allowReleases: boolean): Promise<ReleaseOutcome | null>;
  start(options: RuntimeOptions): Promise<unknown>;
  notify(title: string, description: string): void;
  countError(code: string): void;
}

export interface RuntimeStarter {
  /** Called with the current options whenever the settings change; `autoDownload` is read when the start runs. */
  update(options: RuntimeOptions, autoDownload: () => boolean): void;
  cancel(): void;
}

export function createRuntimeStarter(deps: RuntimeStarterDeps): RuntimeStarter {
  let last: RuntimeOptions | null = null;
  let waiting: { options: RuntimeOptions; timer: unknown } | null = null;

  const cancel = () => {
    if (waiting) deps.timers.clearTimeout(waiting.timer);
    waiting = null;
  };

  const run = async (options: RuntimeOptions, autoDownload: () => boolean) => {
    const previous = last;
    last = options;
    const computeChanged = previous != null && !Object.is(previous.compute, options.compute);
    try {
      const outcome = await deps.checkRelease(options, autoDownload() || computeChanged);
      if (outcome?.updated) {
        const notice = updateNotice(outcome);
        deps.notify(notice.title, notice.description);
      }
      await deps.start(options);
    } catch {
      deps.countError("runtime_start");
    }
  };

  return {
    cancel,
    update(options, autoDownload) {
      if (waiting && sameRuntimeOptions(waiting.options, options)) return;
      cancel();
      if (sameRuntimeOptions(last, options)) return;
      const delay = last == null ? 0 : deps.restartDelayMs;
      const timer = deps.timers.setTimeout(() => {
        waiting = null;
        void run(options, autoDownload);
      }, delay);
      waiting = { options, timer };
    },
  };
}
