// Rules of the service view, which shows a page of the maker's web services in a child view of
// the window: which requests to show a page it takes, and the script that strips the site's own
// navigation from the site's pages.
import { serviceById, type ServiceId } from "./workShell";

export interface ServiceNavigation {
  service: ServiceId;
  url: string;
}

/**
 * The page a `velquin:service-navigate` detail asks for, or null: only a web service that can be
 * chosen (one with a page, not marked "soon") and only an http or https address.
 */
export function serviceNavigation(detail: unknown): ServiceNavigation | null {
  if (!detail || typeof detail !== "object") return null;
  const { service: id, url } = detail as { service?: unknown; url?: unknown };
  const service = serviceById(id);
  if (!service?.page || service.soon || typeof url !== "string") return null;
  let parsed: URL;
  try {
    parsed = new URL(url.trim());
  } catch {
    return null;
  }
  if (parsed.protocol !== "http:" && parsed.protocol !== "https:") return null;
  return { service: service.id, url: parsed.href };
}

/**
 * The child view's start script: on a page of the site itself (and nowhere else) a style element
 * hides the site's own navigation. It runs before the page's own content, so the navigation never
 * flashes.
 */
export function siteChromeScript(origin: string, selectors: readonly string[]): string {
  const css = `${selectors.join(",")}{display:none!important}`;
  return `(()=>{if(location.origin!==${JSON.stringify(origin)})return;` +
    `const s=document.createElement("style");s.setAttribute("data-velquin-site-chrome","");` +
    `s.textContent=${JSON.stringify(css)};const put=()=>(document.head||document.documentElement).appendChild(s);` +
    `if(document.documentElement)put();else document.addEventListener("readystatechange",put,{once:true});})();`;
}
