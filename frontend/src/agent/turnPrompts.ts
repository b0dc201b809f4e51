// The agent's own system messages of one chat turn, put in front of the chat's: the prompts of either
// engine, and for a new kernel run the project state and the sources the user named.
import { attachmentPaths, type ProjectContext } from "./projectContext";
import { capabilitiesOf, explicitReadSources, lexPlanningHint, readSourcesMessage, systemPromptMessages, type ReadSource } from "./prompts";
import type { ToolRegistry } from "./toolRegistry";

export interface TurnPromptSetup {
  settings: { model: string; provider?: string; supportsTools?: unknown };
  cwd: string | null;
  // the user's memory profile and preferences, when there are any
  userContext?: string;
  // the project's AGENTS.md, given as it is or read for the chat's folder
  agentsMd?: string;
  project?: ProjectContext;
  osName?: string;
  now?: () => Date;
  // whose map the chat's LEX tools keep: its project's, or (a chat without one) its own folder's
  lexScope?: "project" | "chat";
}

export interface TurnPromptMeta {
  text?: string;
  resume?: unknown;
  attachments?: unknown;
}

export interface TurnPrompts {
  messages: Array<{ role: "system"; content: string }>;
  // the paths the user named for reading in a kernel turn; the kernel lets its source tools read them
  sourcePaths: ReadSource[];
}

function pluginDescriptions(registry: ToolRegistry, servers: string[]): Record<string, string> {
  const out: Record<string, string> = {};
  for (const id of servers) {
    const about = registry.describeServer(id)?.trim();
    if (about) out[id] = about;
  }
  return out;
}

export async function turnPrompts(setup: TurnPromptSetup, registry: ToolRegistry, kernel: boolean, meta: TurnPromptMeta): Promise<TurnPrompts> {
  // a chat without tools gets no tool text at all; the refusal note is for a model that cannot call the ones it has
  const supportsTools = setup.settings.supportsTools !== false || registry.size() === 0;
  const capabilities = capabilitiesOf(registry);
  // without tool calls the own loop is a plain answer: no tool rules
  if (!kernel && !supportsTools) capabilities.any = false;
  const folder = setup.cwd;
  const agentsMd = setup.agentsMd ?? (folder && setup.project ? await setup.project.instructions(folder) : undefined);
  const messages = systemPromptMessages({
    model: setup.settings.model,
    provider: setup.settings.provider,
    kernel,
    supportsTools,
    capabilities,
    now: setup.now?.() ?? new Date(),
    projectPath: folder,
    osName: setup.osName,
    userContext: setup.userContext,
    agentsMd,
    pluginDescriptions: pluginDescriptions(registry, capabilities.installedPlugins),
    lexHint: capabilities.lexPlanning ? lexPlanningHint(setup.lexScope ?? "project") : undefined,
  });
  if (!kernel) return { messages, sourcePaths: [] };
  // an answer to a run's question may name sources too; only a new run is told about them
  const sourcePaths = explicitReadSources(meta.text ?? "", attachmentPaths(meta.attachments), folder);
  if (meta.resume) return { messages, sourcePaths };
  if (supportsTools && capabilities.any && capabilities.project && folder && setup.project) {
    const snapshot = await setup.project.snapshot(folder);
    if (snapshot) messages.push({ role: "system", content: snapshot });
  }
  if (sourcePaths.length > 0) messages.push({ role: "system", content: readSourcesMessage(sourcePaths) });
  return { messages, sourcePaths };
}
