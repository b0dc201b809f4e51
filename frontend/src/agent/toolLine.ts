// One tool call of a kernel run as an activity line: what was called, on what, and what came back.
import { shownInput, toolTarget, type ActivityLine } from "../model/activityText";

type Rec = Record<string, unknown>;

export interface LineRoute {
  serverId: string;
  name: string;
}

export interface LineReceipt {
  status?: string;
  data?: string;
  error?: { code?: string; message?: string };
  change?: unknown;
}

const OUTPUT_MAX = 1200;
const SUMMARY_MAX = 86000;
const TEXT_SERVERS = new Set(["velquin-sources", "velquin-documents"]);
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f]/g;

const isRec = (v: unknown): v is Rec => !!v && typeof v === "object" && !Array.isArray(v);
const text = (v: unknown, max: number) => (typeof v === "string" ? v.slice(0, max) : undefined);

function parsed(data: string | undefined): Rec | null {
  if (typeof data !== "string" || !data.startsWith("{")) return null;
  try {
    const value: unknown = JSON.parse(data);
    return isRec(value) ? value : null;
  } catch {
    return null;
  }
}

function fileArtifact(answer: Rec): Rec | undefined {
  const a = answer.artifact;
  if (!isRec(a) || a.kind !== "file" || typeof a.path !== "string" || a.path === "") return undefined;
  const projectPath = typeof a.projectPath === "string" ? a.projectPath : "";
  return { kind: "file", id: projectPath + "/" + a.path, path: a.path, projectPath, title: typeof a.title === "string" && a.title ? a.title : a.path };
}

function webSearch(answer: Rec): Rec | undefined {
  const results = Array.isArray(answer.results) ? answer.results.filter(isRec) : null;
  if (!results) return undefined;
  return {
    query: text(answer.query, 512) ?? "",
    results: results.slice(0, 20).map((r) => ({ title: text(r.title, 300) ?? "", url: text(r.url, 2048) ?? "" })),
  };
}

// A research result counts only in its verified form; anything else is shown as plain output.
function webResearch(answer: Rec): Rec | undefined {
  if (answer.version !== 1 || answer.kind !== "web_research" || answer.citationIntegrity !== "verified" || answer.claimEntailment !== "not_assessed") return undefined;
  if (typeof answer.summary !== "string" || answer.summary.length > SUMMARY_MAX) return undefined;
  const claims = Array.isArray(answer.claims) ? answer.claims : null;
  const sources = Array.isArray(answer.sources) ? answer.sources : null;
  if (!claims || !sources || claims.length > 64 || sources.length > 64) return undefined;
  return { version: 1, summary: answer.summary, claimCount: claims.length, sourceCount: sources.length };
}

function webSource(answer: Rec): Rec | undefined {
  const status = typeof answer.status === "number" ? answer.status : 200;
  if (typeof answer.url !== "string" || !/^https?:\/\//.test(answer.url) || status >= 400 || answer.blocked === true || answer.readable === false) return undefined;
  return { url: answer.url.slice(0, 2048), title: text(answer.title, 300) ?? "", status };
}

function readSummary(route: LineRoute, args: Rec, answer: Rec | null): string | undefined {
  if (!["project_read_file", "source_read", "document_read"].includes(route.name)) return undefined;
  const path = [args.path, args.file_path, answer?.path].find((p) => typeof p === "string" && p !== "") as string | undefined;
  return path ? "Получен текст из " + path.replace(CONTROL, "").slice(0, 160) + "." : "Получен текст источника.";
}

const LEX_PROGRESS: Record<string, string> = {
  lex_plan_propose: "ТЗ сохранено в LEX. Проверка содержания ещё не завершена.",
  lex_plan_patch: "Исправления ТЗ сохранены в новой версии LEX. Проверка содержания ещё не завершена.",
  lex_open: "Сохранённая версия ТЗ открыта рядом с чатом.",
};

function lexSummary(route: LineRoute, answer: Rec | null): string | undefined {
  if (route.name === "lex_plan_read") return answer && (answer.plan === null || answer.empty === true) ? "В этом проекте пока нет сохранённого ТЗ в LEX." : undefined;
  return LEX_PROGRESS[route.name];
}

function researchSummary(research: Rec): string {
  const claims = research.claimCount as number;
  return claims > 0
    ? "Получена выжимка: " + claims + " утверждений, источников с цитатами: " + research.sourceCount + ". Смысл цитат требует проверки."
    : "Подтверждаемых утверждений не получено; исследование вернуло ограничения.";
}

function withOutput(line: ActivityLine, output: string | undefined): void {
  if (typeof output !== "string" || output === "") return;
  line.output = output.length > OUTPUT_MAX ? output.slice(0, OUTPUT_MAX) : output;
  if (output.length > OUTPUT_MAX) line.truncated = true;
}

const STATUS: Record<string, string> = { succeeded: "completed", completed: "completed", inProgress: "inProgress" };
// what a failed receipt's code says of the call: refused (it never ran), or never started because
// the run stopped first (the same call failing again and again, or beside it)
const REFUSED_CODES = new Set(["permission_denied"]);
const NOT_STARTED_CODES = new Set(["not_started", "repeated_operation"]);

/** The line of one call: status "inProgress", "completed" or "failed"; cancelled calls are marked interrupted. */
export function toolLine(id: string, toolId: string, args: Rec, status: string, route: LineRoute | undefined, receipt?: LineReceipt): ActivityLine {
  const r: LineRoute = route ?? { serverId: "velquin", name: toolId };
  const line: ActivityLine = { id, kind: "tool", status: STATUS[status] ?? "failed", command: r.name, cwd: r.serverId, target: toolTarget(args), input: shownInput(args) };
  if (status === "cancelled") line.interrupted = true;
  if (!receipt) return line;
  const code = receipt.status === "succeeded" ? undefined : receipt.error?.code;
  if (code && REFUSED_CODES.has(code)) line.declined = true;
  if (code && NOT_STARTED_CODES.has(code)) line.interrupted = true;
  const ok = receipt.status === "succeeded";
  const answer = ok ? parsed(receipt.data) : null;
  let output: string | undefined = receipt.data ?? receipt.error?.message;
  if (ok && receipt.change !== undefined) line.change = receipt.change;
  if (answer && answer.error === undefined) {
    if (TEXT_SERVERS.has(r.serverId) && typeof answer.text === "string") output = answer.text;
    const artifact = fileArtifact(answer);
    if (artifact) line.artifact = artifact;
    if (r.name === "web_search") {
      const search = webSearch(isRec(answer.webSearch) ? answer.webSearch : answer);
      if (search) line.webSearch = search;
      if (typeof answer.text === "string") output = answer.text;
    } else if (r.name === "web_research") {
      const research = webResearch(answer);
      if (research) {
        line.webResearch = research;
        line.progress = researchSummary(research);
        output = research.summary as string;
      }
    } else if (r.name === "web_fetch") {
      const page = isRec(answer.webSource) ? answer.webSource : answer;
      const source = webSource(page);
      if (source) {
        line.webSource = source;
        output = [source.title, source.url, typeof page.text === "string" ? page.text : ""].filter(Boolean).join("\n");
      }
    } else if (r.name === "project_run_command" && typeof answer.command === "string") {
      line.exitCode = typeof answer.exit_code === "number" ? answer.exit_code : null;
      output = typeof answer.output === "string" ? answer.output : output;
    }
  }
  if (ok) {
    const progress = readSummary(r, args, answer) ?? lexSummary(r, answer);
    if (progress) line.progress = progress;
  }
  withOutput(line, output);
  return line;
}
