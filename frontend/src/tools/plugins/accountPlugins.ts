// The account's own MCP servers, shared by every chat of the page: started when the account
// changes and for each turn that finds one not running yet.
import { UserPlugins, type PluginsBridge } from "./userPlugins";

export const accountPlugins = new UserPlugins(() => (typeof window === "undefined" ? {} : ((window.velquinDesktop ?? {}) as PluginsBridge)));
