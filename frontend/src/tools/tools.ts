// The in-app tool servers, document readers and plugin connections, as the chat uses them.
export { dispatchTool, type ToolBridge, type DispatchContext } from "./servers/toolTable";
export { PROJECT_TOOLS } from "./servers/projectServer";
export { extractDocument, defaultWorkerFactory } from "./documents/extractDocument";
export { renderPageImages, renderSlideThumbnail, type PageImagesResult, type ThumbnailResult } from "./documents/pageImages";
export { readExtractedDocument, searchExtractedDocument } from "./documents/readDocument";
export { documentToolResult } from "./documents/documentTool";
export { PluginConnections, type McpBridge } from "./plugins/pluginConnections";
export { connectCataloguePlugin } from "./plugins/connectPlugin";
export { CATALOGUE } from "./plugins/catalogue";
export { launchCommandText, runsDownloadedCode, type ConfirmLaunch, type LaunchConsent, type ServerConfig } from "./plugins/serverConfig";
