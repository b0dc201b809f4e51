// What a conversation used and produced, gathered from its messages for the summary and the sources tab.
import type { Attachment } from "../../attachments/attachment";
import type { Execution } from "../messages/workStream";
import { toolName } from "../messages/workStream";
import { findArtifacts, succeeded } from "../artifacts/artifacts";
import { materialLink } from "../../layout/layout";

export interface CollectedItem {
  kind: string;
  title: string;
  ref: string;
  detail?: string;
  path?: string;
  projectPath?: string;
  attachment?: Attachment;
  content?: string;
  group?: "web-search";
  provenance?: "citation" | "search";
  draft?: boolean;
}

export interface PluginUse {
  pluginId: string;
  title: string;
  uses: { name: string; count: number }[];
}

export interface WebActivity {
  title: "Поиск в интернете";
  searches: number;
  pages: number;
  found: number;
}

export interface Collection {
  results: CollectedItem[];
  sources: CollectedItem[];
  activity: (PluginUse | WebActivity)[];
}

export interface SummaryMessage {
  id: string;
  role: "user" | "assistant";
  content: string;
  attachments?: Attachment[];
  execs?: Execution[];
  draft?: boolean;
}

const STRIP = [/<(think|velquin-exec|velquin-usage|velquin-progress|velquin-plan|velquin-reset)>[\s\S]*?(<\/\1>|$)/g];

const LINK = /(!?)\[([^\]\n]*)\]\(\s*<?([^)\s>]+)>?(?:\s+"[^"]*")?\s*\)/g;
const REF_DEF = /^ {0,3}\[([^\]\n]+)\]:\s*<?(\S+?)>?(?:\s+"[^"]*")?\s*$/gm;

const IMAGE_EXT = /\.(png|jpe?g|gif|webp|svg|bmp|avif)(\?|#|$)/i;
const DOC_EXT = /\.(pdf|docx?|xlsx?|pptx?|odt|ods|odp|rtf|csv|tsv)(\?|#|$)/i;

function linkKind(url: string, image: boolean): string {
  const material = materialLink(url);
  if (material) return material.kind;
  if (image || IMAGE_EXT.test(url)) return "image";
  if (/^https?:\/\//i.test(url)) return DOC_EXT.test(url) ? "document" : "web";
  return DOC_EXT.test(url) ? "document" : "file";
}

// one entry per message: a streaming answer replaces its own entry instead of piling up copies of its text
const linkCache = new Map<string, { content: string; links: { kind: string; title: string; url: string }[] }>();

/** Links and images in a message's text; the parse is kept while the text is unchanged. */
export function messageLinks(id: string, content: string): { kind: string; title: string; url: string }[] {
  const cached = linkCache.get(id);
  if (cached && cached.content === content) return cached.links;
  let text = content;
  for (const re of STRIP) text = text.replace(re, "");
  const out: { kind: string; title: string; url: string }[] = [];
  for (const m of text.matchAll(LINK)) out.push({ kind: linkKind(m[3], m[1] === "!"), title: m[2] || m[3], url: m[3] });
  for (const m of text.matchAll(REF_DEF)) out.push({ kind: linkKind(m[2], false), title: m[1], url: m[2] });
  if (linkCache.size > 500 && !linkCache.has(id)) linkCache.clear();
  linkCache.set(id, { content, links: out });
  return out;
}

const SKIPPED_TOOLS = /^(clock|time_now|mail_|history_)/;
const READING = /(read|list|search|open|fetch|get|load|show)/;
const PRODUCING = /(write|create|edit|save|make|update|add|draw|generate|send)/;

function webPages(output: string | undefined): { title: string; url: string }[] {
  if (!output) return [];
  try {
    const v = JSON.parse(output) as unknown;
    const list = Array.isArray(v) ? v : (v as { results?: unknown; sources?: unknown })?.results ?? (v as { sources?: unknown })?.sources;
    if (!Array.isArray(list)) return [];
    return list
      .map((r) => r as { title?: unknown; url?: unknown })
      .filter((r) => typeof r.url === "string")
      .map((r) => ({ title: typeof r.title === "string" ? r.title : String(r.url), url: String(r.url) }));
  } catch {
    return Array.from(output.matchAll(/https?:\/\/[^\s)>\]"']+/g), (m) => ({ title: m[0], url: m[0] }));
  }
}

/** What one message adds to the collection; records never change, so each is read once. */
interface Part {
  adds: ["results" | "sources", CollectedItem][];
  uses: [server: string, name: string][];
  web: { searches: number; pages: number; found: number };
}

const parts = new WeakMap<SummaryMessage, Part>();

function execPart(e: Execution, part: Part): void {
  const results = (item: CollectedItem) => part.adds.push(["results", item]);
  const sources = (item: CollectedItem) => part.adds.push(["sources", item]);
  if (!succeeded(e) && !(e.status === undefined && e.exitCode == null && !e.interrupted)) return;
  if (e.kind !== "tool" && e.kind !== "command") return;
  const { server: named, name } = toolName(e.command);
  // a plugin's tool line names its server in the command or, from the kernel, as its working server
  const server = named || (e.cwd && !e.cwd.startsWith("velquin") ? e.cwd : "");
  const artifacts = findArtifacts([e]);
  for (const a of artifacts) {
    if (a.kind === "file") results({ kind: "file", title: a.title, ref: a.id, path: a.path, projectPath: a.projectPath });
    else results({ kind: a.kind, title: a.title, ref: a.id });
  }
  if (e.change?.path) results({ kind: "file", title: e.change.path.split("/").pop() ?? e.change.path, ref: e.change.path, path: e.change.path });
  if (name === "web_search" || name === "web_research") {
    part.web.searches++;
    for (const p of webPages(e.output)) {
      part.web.found++;
      sources({ kind: "web", title: p.title, ref: p.url, detail: p.url, group: "web-search", provenance: "search" });
    }
    return;
  }
  if (name === "web_fetch") {
    part.web.pages++;
    return;
  }
  if (SKIPPED_TOOLS.test(name)) return;
  if (server && !/^velquin-(web|project)$/.test(server)) {
    if (READING.test(name)) part.uses.push([server, name]);
    return;
  }
  // a search's target is its query, not a file it read
  if (e.kind === "tool" && e.target && !/search/.test(name) && !artifacts.length && !e.change) {
    if (READING.test(name)) sources({ kind: "file", title: e.target, ref: e.target, path: e.target });
    else if (PRODUCING.test(name)) results({ kind: "file", title: e.target, ref: e.target, path: e.target });
  }
}

function partOf(m: SummaryMessage): Part {
  const known = parts.get(m);
  if (known) return known;
  const part: Part = { adds: [], uses: [], web: { searches: 0, pages: 0, found: 0 } };
  const user = m.role === "user";
  const draft = m.draft ? { draft: true } : {};
  for (const a of m.attachments ?? []) part.adds.push([user ? "sources" : "results", { kind: "attachment", title: a.name, ref: a.id || a.name, attachment: a, ...draft }]);
  for (const link of messageLinks(m.id, m.content)) {
    const item: CollectedItem = { kind: link.kind, title: link.title, ref: link.url, detail: link.url };
    if (user) part.adds.push(["sources", { ...item, ...draft }]);
    else if (link.kind === "web") part.adds.push(["sources", { ...item, group: "web-search", provenance: "citation" }]);
    else part.adds.push(["results", item]);
  }
  if (!user) for (const e of m.execs ?? []) execPart(e, part);
  parts.set(m, part);
  return part;
}

export function collect(messages: SummaryMessage[]): Collection {
  const into = { results: new Map<string, CollectedItem>(), sources: new Map<string, CollectedItem>() };
  const plugins = new Map<string, PluginUse>();
  const web = { searches: 0, pages: 0, found: 0 };
  for (const m of messages) {
    const part = partOf(m);
    for (const [list, item] of part.adds) {
      const key = `${item.kind}\u0000${item.ref}`;
      const old = into[list].get(key);
      // a citation of a page that a search found stays one source
      into[list].set(key, old ? { ...old, ...item, provenance: old.provenance === "citation" ? "citation" : item.provenance } : item);
    }
    for (const [server, name] of part.uses) {
      const use = plugins.get(server) ?? { pluginId: server, title: server, uses: [] };
      const entry = use.uses.find((u) => u.name === name);
      if (entry) entry.count++;
      else use.uses.push({ name, count: 1 });
      plugins.set(server, use);
    }
    web.searches += part.web.searches;
    web.pages += part.web.pages;
    web.found += part.web.found;
  }
  const activity: (PluginUse | WebActivity)[] = Array.from(plugins.values());
  if (web.searches || web.pages) activity.push({ title: "Поиск в интернете", ...web });
  return { results: Array.from(into.results.values()), sources: Array.from(into.sources.values()), activity };
}

export interface ContextBudget {
  contextSize: number;
  textTokens: number;
  toolTokens: number;
  imageTokens: number;
  outputTokens: number;
  safetyTokens: number;
  measuredInput?: number;
  droppedTurns?: number;
  removedMessages?: number;
}

export interface BreakdownRow {
  id: "text" | "tools" | "images" | "output" | "safety" | "free";
  label: string;
  tokens: number;
  percent: number;
}

export interface Breakdown {
  used: number;
  limit: number;
  percent: number;
  measured: boolean;
  rows: BreakdownRow[];
  dropped: number;
  removed: number;
}

const LABELS: Record<BreakdownRow["id"], string> = {
  text: "Переписка и результаты",
  tools: "Инструменты",
  images: "Изображения",
  output: "Резерв ответа",
  safety: "Запас",
  free: "Свободно",
};

function pct(part: number, whole: number): number {
  return whole > 0 ? Math.round((part / whole) * 1000) / 10 : 0;
}

/** How full the model's window is, scaled to the provider's measured input when there is one. */
export function contextBreakdown(b: ContextBudget): Breakdown {
  const limit = Math.max(0, b.contextSize);
  let text = b.textTokens;
  let tools = b.toolTokens;
  const images = b.imageTokens;
  const measured = typeof b.measuredInput === "number" && b.measuredInput >= 0;
  if (measured) {
    const target = Math.max(0, b.measuredInput! - images);
    const estimate = text + tools;
    if (estimate > 0) {
      text = Math.round((text / estimate) * target);
      tools = target - text;
    } else {
      text = target;
    }
  }
  const used = text + tools + images;
  const free = Math.max(0, limit - used - b.outputTokens - b.safetyTokens);
  const values: [BreakdownRow["id"], number][] = [
    ["text", text], ["tools", tools], ["images", images], ["output", b.outputTokens], ["safety", b.safetyTokens], ["free", free],
  ];
  const rows = values
    .filter(([id, tokens]) => id === "free" || tokens > 0)
    .map(([id, tokens]) => ({ id, label: LABELS[id], tokens, percent: pct(tokens, limit) }));
  return { used, limit, percent: pct(used, limit), measured, rows, dropped: b.droppedTurns ?? 0, removed: b.removedMessages ?? 0 };
}

export function breakdownNotes(b: Breakdown): string[] {
  const notes: string[] = [];
  if (b.dropped) notes.push(`Сокращено ходов: ${b.dropped}${b.removed ? ` · убрано сообщений: ${b.removed}` : ""}`);
  notes.push(b.measured ? "Размер запроса по данным провайдера; разбивка — оценка." : "Оценка: провайдер ещё не сообщил расход.");
  return notes;
}

export const NO_REQUESTS = "Запросов к модели ещё не было. Здесь появится занятость окна контекста.";
export const SUMMARY_PINNED_KEY = "velquin-desktop.chat-summary-pinned";
