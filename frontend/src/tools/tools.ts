// The in-app tool servers, document readers and plugin connections, as the chat uses them.
export { pluginCall, type DispatchContext } from "./servers/toolTable";
export { inAppServers, registerInAppServers, serverHandlers, type ChatToolsSetup, type InAppServer, type ToolBridge } from "./servers/inAppServers";
export { ChatToolState, ChatToolStates } from "./servers/toolState";
export { PROJECT_TOOLS, projectFileOf } from "./servers/projectServer";
export { contentArg } from "./servers/args";
export { commandResult, type CommandRun } from "./servers/projectCommand";
export { extractDocument, defaultWorkerFactory } from "./documents/extractDocument";
export { renderPageImages, renderSlideThumbnail, type PageImagesResult, type ThumbnailResult } from "./documents/pageImages";
export { readExtractedDocument, searchExtractedDocument } from "./documents/readDocument";
export { documentToolResult } from "./documents/documentTool";
export { PluginConnections, type McpBridge } from "./plugins/pluginConnections";
export { connectCataloguePlugin } from "./plugins/connectPlugin";
export { CATALOGUE, catalogueEntry } from "./plugins/catalogue";
export { launchCommandText, runsDownloadedCode, type ConfirmLaunch, type LaunchConsent, type ServerConfig } from "./plugins/serverConfig";
export { UserPlugins, type PluginsBridge, type ToolGroup } from "./plugins/userPlugins";
export { withUserServers } from "./plugins/turnTools";
export { pluginsServer } from "./servers/pluginsServer";
