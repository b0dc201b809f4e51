// The one VERSION file at the top of the tree, which the core's build reads too.
import versionFile from "../../../VERSION?raw";
import { member } from "../bridge/bridge";

const BUILT_IN_SITE = "https://velquin.app";
let site = BUILT_IN_SITE;

/** The maker's site origin: the core's setting once `loadSiteOrigin` has run, else the built-in site. */
export const siteOrigin = (): string => site;

/** Takes the site origin from the core; a host without one, or a refusal, keeps the built-in site. */
export async function loadSiteOrigin(): Promise<void> {
  const ask = member("siteOrigin");
  if (!ask) return;
  try {
    const value = await ask();
    if (typeof value === "string" && /^https?:\/\/[^/?#\s]+$/i.test(value)) site = value;
  } catch {
    // the built-in site is the right answer for a core that has no setting to give
  }
}

// The site's own header, navigation and sidebar: inside the window its pages are shown without
// them, since the window has its own.
export const SITE_CHROME_SELECTORS: readonly string[] = [
  "[data-site-chrome]",
  "header.site-header",
  "nav.site-nav",
  "aside.site-sidebar",
];

export const APP_VERSION: string = versionFile.trim();
export const BUILD_ID: string = import.meta.env.VITE_BUILD_ID ?? "dev";
export const BUILD_TIME: string = import.meta.env.VITE_BUILD_TIME ?? "";
