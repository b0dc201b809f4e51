import { member, errorText } from "../bridge/bridge";
import { siteOrigin } from "../boot/site";

type Notify = (title: string, description?: string, tone?: "notice" | "error") => void;

/** Opens a page of the site in the user's browser; the core's refusal is shown, not dropped. */
export function openSitePage(path: string, notify: Notify): void {
  const url = siteOrigin() + path;
  const external = member("openExternal");
  if (!external) {
    window.open(url, "_blank", "noopener");
    return;
  }
  Promise.resolve(external(url)).catch((error: unknown) => notify("Не удалось открыть", errorText(error), "error"));
}
