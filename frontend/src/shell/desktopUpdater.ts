import { createUpdateController, type UpdateController, type UpdaterPort } from "./appUpdate";
import { invokePlugin, listenEvent, randomId } from "../platform/shellServices";

export const progressEventName = (id: string) => `updater://progress/${id}`;

export const desktopUpdaterPort: UpdaterPort = {
  check: () => invokePlugin("updater", "check"),
  async downloadAndInstall(onProgress) {
    // a fresh event name per download, so a stale download's events cannot reach this one
    const event = progressEventName(randomId());
    const unlisten = await listenEvent(event, onProgress);
    try {
      await invokePlugin("updater", "download_and_install", { progressEvent: event });
    } finally {
      // the download's own outcome is what the user sees; its progress listener ends with it
      unlisten().catch(() => undefined);
    }
  },
  async restart() {
    await invokePlugin("process", "restart");
  },
};

let instance: UpdateController | null = null;

/** The page's one update flow: its found update outlives the screens that show it. */
export function desktopUpdateController(): UpdateController {
  instance ??= createUpdateController({
    port: desktopUpdaterPort,
    timers: {
      setTimeout: (run, ms) => setTimeout(run, ms),
      clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
      setInterval: (run, ms) => setInterval(run, ms),
      clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
    },
  });
  return instance;
}
