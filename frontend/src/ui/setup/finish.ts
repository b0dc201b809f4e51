// The usage event that ends the wizard.
import { getSettingPath } from "../../settings/settings";
import type { ModelChoice } from "./pages";

export interface FinishFacts {
  how: "done" | "closed";
  page: string;
  settings: unknown;
  choice: ModelChoice;
  downloadStarted: boolean;
  downloadFamily: string | null;
  source: string;
}

export function finishEvent(f: FinishFacts): { name: string; props: Record<string, unknown> } {
  const get = (path: string) => getSettingPath(f.settings, path);
  const model = f.downloadStarted ? "download" : f.choice.kind === "local" ? "local" : "later";
  const props: Record<string, unknown> = {
    theme: get("appearance"),
    uses: get("profile.uses"),
    work: get("profile.work"),
    cloud: get("capabilities.networkAccess") === true,
    model,
    model_family: model === "download" ? f.downloadFamily : f.choice.kind === "local" ? f.choice.provider : null,
    launch_at_login: get("desktop.launchAtLogin") === true,
    menu_bar: get("desktop.menuBar") === true,
    memory_generate: get("memory.generate") === true,
    memory_search: get("memory.searchChats") === true,
    sync: get("sync.notes") === true && get("sync.draw") === true,
    source: f.source || null,
  };
  if (f.how === "closed") return { name: "setup_closed", props: { step: f.page, ...props } };
  return { name: "setup_done", props };
}
