// The chat's in-app tool servers: which exist is decided by what the bridge offers, and each comes
// with the handler the chat's tool executor dispatches its calls to.
import type { ToolDefinition, ToolRegistry } from "../../agent/toolRegistry";
import { FILESYSTEM_TOOLS, filesystemTool, type FilesystemBridge } from "./filesystemServer";
import { MAIL_TOOLS, mailTool, readerFromExtractor, withSignInToken, type MailBinding, type MailBridge } from "./mailServer";
import { attachToDraft } from "../../attachments";
import { projectTool, type ProjectBridge } from "./projectServer";
import { PROJECT_JOB_TOOLS, PROJECT_TOOLS } from "./projectTools";
import type { ChatToolState } from "./toolState";
import { errorResult, type McpToolResult } from "./toolResult";
import { WEB_TOOLS, webTool, type WebBridge } from "./webServer";
import type { Args } from "./args";
import { DRAW_TOOLS, drawTool, NOTES_TOOLS, notesTool, type MaterialOpener, type MaterialsBridge } from "./materialsServer";
import { memoryTool, memoryTools, type MemoryBridge, type MemorySettings } from "./memoryServer";
import { DOCUMENT_CREATE_TOOL, DOCUMENT_READ_TOOLS, documentTool, SOURCE_TOOLS, sourceTool } from "./sourcesServer";
import type { Extraction } from "../../documents/limits";
import { documentCreate, type DocumentBridge } from "./documentCreate";
import type { PdfFonts } from "./markdownPdf";
import { loadPdfFonts } from "./pdfFonts";
import { helperOutsideRun, PROJECT_EXPLORE_TOOL, WEB_RESEARCH_TOOL } from "./helperTools";
import { skillTool, skillTools, type Skill, type SkillsBridge } from "./skillsServer";
import { DESIGN_FILES_TOOLS, designFilesTool, type DesignFilesBridge } from "./designFilesServer";
import { BROWSER_TOOLS, browserTool, workbenchPane, type BrowserBridge, type BrowserPane, type BrowserTiming } from "./browserServer";
import { LEX_MAP_TOOLS, LEX_PLAN_TOOLS, lexTool, type LexBridge, type LexContext } from "./lexServer";

export interface ToolBridge extends ProjectBridge, WebBridge, FilesystemBridge, MailBridge, MemoryBridge, MaterialsBridge, SkillsBridge, DesignFilesBridge, BrowserBridge, LexBridge {
  projectAuthorizeJob?: unknown;
  agentKernelRequest?: unknown;
  projectReadBytes?: unknown;
  projectWriteBytes?: unknown;
}

export interface ChatToolsSetup {
  bridge: ToolBridge | null | undefined;
  folder: string | null;
  chatId: string;
  account: string | null;
  state: ChatToolState;
  memory: MemorySettings;
  extract: (input: { bytes: Uint8Array; name: string; signal?: AbortSignal }) => Promise<Extraction>;
  // the chat's account and model now; mail calls compare it with what it was at the start
  binding: () => MailBinding;
  // opens a note or board tab beside this chat; by default through the workbench's window event
  openMaterial?: MaterialOpener;
  // a created document opens beside the chat; by default through the workbench's window event
  openFile?: (path: string, projectPath: string) => void;
  pdfFonts?: () => Promise<PdfFonts>;
  // the enabled skills of the chat's project and the user; none leaves the skills server out
  skills?: { list: Skill[]; projectPath: string | null };
  // the signed-in session's fresh token, for the account's design files
  designToken?: () => Promise<unknown | null>;
  // the chat's side panel for the browser tools; by default the workbench beside the chat
  browserPane?: BrowserPane;
  browserTiming?: BrowserTiming;
  // the chat's conversation as text, attached to what the agent proposes into the project map
  chatText?: () => string;
  // shows the project's map or a plan beside the chat; by default through the workbench's window event
  openLex?: LexContext["open"];
}

function openFile(path: string, projectPath: string): void {
  if (typeof window !== "undefined") window.dispatchEvent(new CustomEvent("velquin:workbench-open", { detail: { kind: "file", path, projectPath } }));
}

// The chat's workbench opens what this event names, only for its own chat.
function paneOpener(chatId: string): ((kind: string, params: object) => void) | undefined {
  if (typeof window === "undefined") return undefined;
  return (kind, params) => window.dispatchEvent(new CustomEvent("velquin:open-side-pane", { detail: { kind, params, chatId } }));
}

// What the executor hands over with a call: the run, and the kernel's callbacks for this call.
export type CallContext = { signal?: AbortSignal; runId?: unknown; readFile?: unknown; writeFile?: unknown; readSource?: unknown } & Record<string, unknown>;

const callback = (value: unknown) => (typeof value === "function" ? (value as () => Promise<unknown>) : undefined);

export interface InAppServer {
  serverId: string;
  tools: ToolDefinition[];
  handle: (name: string, args: Args, context: CallContext) => Promise<McpToolResult>;
}

const has = (bridge: ToolBridge, key: keyof ToolBridge) => typeof bridge[key] === "function";

export function inAppServers(setup: ChatToolsSetup): InAppServer[] {
  const bridge = setup.bridge ?? {};
  const servers: InAppServer[] = [];
  const kernel = has(bridge, "agentKernelRequest");
  if (setup.folder && has(bridge, "projectWriteFile")) {
    const folder = setup.folder;
    const jobs = has(bridge, "projectAuthorizeJob") && has(bridge, "agentKernelRequest");
    servers.push({
      serverId: "velquin-project",
      tools: [...(jobs ? [...PROJECT_TOOLS, ...PROJECT_JOB_TOOLS] : PROJECT_TOOLS), ...(kernel ? [PROJECT_EXPLORE_TOOL] : [])],
      handle: async (name, args, context) =>
        helperOutsideRun(name) ??
        projectTool(bridge, {
          folder,
          state: setup.state,
          scope: typeof context.runId === "string" && context.runId ? "run:" + context.runId : "chat:" + setup.chatId,
          readFile: callback(context.readFile),
          writeFile: callback(context.writeFile),
          run: { runId: context.runId, scope: context.scope },
        }, name, args),
    });
  }
  if (has(bridge, "webSearch") && has(bridge, "webFetch")) {
    servers.push({
      serverId: "velquin-web",
      tools: kernel ? [...WEB_TOOLS, WEB_RESEARCH_TOOL] : WEB_TOOLS,
      handle: async (name, args, context) => helperOutsideRun(name) ?? webTool(bridge, name, args, { cache: setup.state.documentCache, extract: setup.extract, signal: context.signal }),
    });
  }
  const pane = setup.browserPane ?? (typeof window === "undefined" ? undefined : workbenchPane(setup.account, setup.chatId));
  if (pane && has(bridge, "browserNavigate") && has(bridge, "browserReadText") && has(bridge, "browserEval")) {
    servers.push({
      serverId: "velquin-browser",
      tools: BROWSER_TOOLS,
      handle: (name, args, context) => browserTool({ bridge, pane, state: setup.state, folder: setup.folder, timing: setup.browserTiming, signal: context.signal }, name, args),
    });
  }
  if (has(bridge, "filesystemMakeDir")) {
    servers.push({ serverId: "velquin-filesystem", tools: FILESYSTEM_TOOLS, handle: (name, args) => filesystemTool(bridge, name, args) });
  }
  if (has(bridge, "requestMail")) {
    const bound = setup.binding();
    servers.push({
      serverId: "velquin-mail",
      tools: MAIL_TOOLS,
      handle: (name, args, context) =>
        mailTool({ requestMail: withSignInToken(bridge?.requestMail, setup.designToken) }, bound, setup.binding, name, args, {
          cache: setup.state.documentCache,
          extract: setup.extract,
          signal: context.signal,
          attach: (file) => attachToDraft(setup.account, setup.chatId, file, { readDocument: readerFromExtractor(setup.extract, context.signal) }),
        }),
    });
  }
  if (kernel) {
    servers.push({ serverId: "velquin-sources", tools: SOURCE_TOOLS, handle: (name, args, context) => sourceTool(callback(context.readSource), name, args) });
  }
  const documents = [...(has(bridge, "projectWriteBytes") ? [DOCUMENT_CREATE_TOOL] : []), ...(has(bridge, "projectReadBytes") && kernel ? DOCUMENT_READ_TOOLS : [])];
  if (documents.length) {
    servers.push({
      serverId: "velquin-documents",
      tools: documents,
      handle: (name, args, context) =>
        documentTool(callback(context.readSource), name, args, {
          cache: setup.state.documentCache,
          extract: setup.extract,
          signal: context.signal,
          create: (a) => documentCreate(a, { bridge: bridge as DocumentBridge, folder: setup.folder, fonts: setup.pdfFonts ?? loadPdfFonts, open: setup.openFile ?? openFile }),
        }),
    });
  }
  const skills = setup.skills;
  if (skills && skills.list.length > 0 && has(bridge, "skillsRead")) {
    servers.push({ serverId: "velquin-skills", tools: skillTools(skills.list), handle: (name, args) => skillTool(bridge, skills.list, skills.projectPath, name, args) });
  }
  const memory = memoryTools(setup.memory);
  if (memory.length) {
    servers.push({ serverId: "velquin-memory", tools: memory, handle: (name, args) => memoryTool(bridge, setup.account, setup.chatId, name, args) });
  }
  if (setup.folder && setup.account && has(bridge, "lexStoreRead") && has(bridge, "lexStoreWrite")) {
    const lex = { account: setup.account, folder: setup.folder, chatId: setup.chatId, queue: setup.state.recordWrites, chatText: setup.chatText, open: setup.openLex ?? paneOpener(setup.chatId) };
    servers.push({ serverId: "velquin-lex", tools: [...LEX_PLAN_TOOLS, ...LEX_MAP_TOOLS], handle: (name, args) => lexTool(bridge, lex, name, args) });
  }
  const open = setup.openMaterial ?? paneOpener(setup.chatId);
  servers.push({ serverId: "velquin-notes", tools: NOTES_TOOLS, handle: (name, args) => notesTool(bridge, setup.account, name, args, Date.now, open) });
  servers.push({ serverId: "velquin-draw", tools: DRAW_TOOLS, handle: (name, args) => drawTool(bridge, setup.account, name, args, { open }) });
  if (has(bridge, "designFileSpec")) {
    const context = { account: setup.account, folder: setup.folder, token: setup.designToken ?? (async () => null) };
    servers.push({ serverId: "velquin-design-files", tools: DESIGN_FILES_TOOLS, handle: (name, args) => designFilesTool(bridge, context, name, args) });
  }
  return servers;
}

export function registerInAppServers(registry: ToolRegistry, servers: InAppServer[]): void {
  for (const server of servers) registry.register(server.serverId, server.tools);
}

export function serverHandlers(servers: InAppServer[]) {
  const map = new Map<string, (entry: { mcpName: string }, args: Args, signal: AbortSignal, context: CallContext) => Promise<McpToolResult>>();
  for (const server of servers) {
    map.set(server.serverId, async (entry, args, signal, context) => {
      if (signal.aborted) return errorResult("Операция отменена.");
      return server.handle(entry.mcpName, args, { ...context, signal });
    });
  }
  return map;
}
