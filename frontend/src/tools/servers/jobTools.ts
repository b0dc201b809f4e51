// The run's background jobs. Their records live in the kernel's job service, so every call goes to the
// kernel under the run that started the job; a job start itself is carried out by the kernel once the
// user's approval has given it a permit.
import { textArg, type Args } from "./args";
import { errorResult, messageOf, textResult, type McpToolResult } from "./toolResult";

export interface JobBridge {
  agentKernelRequest?: unknown;
}

/** The kernel run a call belongs to, as the kernel client passes it with the call. */
export interface JobRun {
  runId?: unknown;
  scope?: unknown;
}

export const JOB_TOOL_NAMES = new Set(["project_job_start", "project_job_status", "project_job_output", "project_job_cancel"]);
export const NO_KERNEL_RUN = "Фоновые процессы есть только у задач агентного ядра. Для разовой команды используй project_run_command.";
export const STARTED_BY_KERNEL = "Фоновые задачи запускает агентный движок.";
const NO_JOB_ID = "Не указан job_id фоновой задачи.";
const REFUSED = "Инструмент отказал в выполнении: ";
const MAX_OFFSET = Number.MAX_SAFE_INTEGER;

const isScope = (value: unknown): value is { accountId: string; workspaceId: string } =>
  typeof value === "object" && value !== null && typeof (value as { accountId?: unknown }).accountId === "string" && typeof (value as { workspaceId?: unknown }).workspaceId === "string";

function jobIdOf(args: Args): string | null {
  const id = textArg(args, "job_id", "jobId", "id")?.trim() ?? "";
  return id && new TextEncoder().encode(id).length <= 256 ? id : null;
}

// The kernel answers "Kernel: <code>"; the model reads the code, as it does for the core's own refusals.
function refused(error: unknown): McpToolResult {
  const message = messageOf(error).replace(/^Kernel: /, "").trim().slice(0, 600);
  return errorResult(message ? REFUSED + message : "Инструмент отказал в выполнении; проверьте путь и параметры.");
}

const jobResult = (job: unknown): McpToolResult => textResult(JSON.stringify(job), { job });

function window(args: Args): { offset?: number; limit?: number } | string {
  const out: { offset?: number; limit?: number } = {};
  if (args.offset !== undefined) {
    const offset = args.offset;
    if (typeof offset !== "number" || !Number.isInteger(offset) || offset < 0 || offset > MAX_OFFSET) return "offset должен быть целым числом байт от 0 (бери nextOffset из прошлого ответа).";
    out.offset = offset;
  }
  if (args.limit !== undefined) {
    const limit = args.limit;
    if (typeof limit !== "number" || !Number.isInteger(limit)) return "limit должен быть целым числом байт от 1 до 65536.";
    out.limit = Math.min(65536, Math.max(1, limit));
  }
  return out;
}

export async function jobTool(bridge: JobBridge, run: JobRun, name: string, args: Args): Promise<McpToolResult> {
  if (typeof run.runId !== "string" || !run.runId || !isScope(run.scope) || typeof bridge.agentKernelRequest !== "function") return errorResult(NO_KERNEL_RUN);
  const request = bridge.agentKernelRequest as (payload: unknown) => Promise<unknown>;
  if (name === "project_job_start") return errorResult(STARTED_BY_KERNEL);
  const jobId = jobIdOf(args);
  if (!jobId) return errorResult(NO_JOB_ID);
  const base = { scope: { accountId: run.scope.accountId, workspaceId: run.scope.workspaceId }, runId: run.runId };
  try {
    switch (name) {
      case "project_job_status": {
        const reply = (await request({ command: "Jobs", ...base })) as { jobs?: { jobs?: Array<{ jobId?: unknown }> } } | null;
        const job = reply?.jobs?.jobs?.find((j) => j && j.jobId === jobId);
        return job ? jobResult(job) : errorResult(REFUSED + "job_not_found");
      }
      case "project_job_output": {
        const bounds = window(args);
        if (typeof bounds === "string") return errorResult(bounds);
        const reply = (await request({ command: "JobOutput", ...base, jobId, ...bounds })) as { output?: unknown } | null;
        return textResult(JSON.stringify(reply?.output ?? null), reply?.output ?? null);
      }
      case "project_job_cancel": {
        const reply = (await request({ command: "CancelJob", ...base, jobId })) as { job?: unknown } | null;
        return jobResult(reply?.job ?? null);
      }
      default:
        return errorResult("Неизвестный инструмент " + name + ".");
    }
  } catch (error) {
    return refused(error);
  }
}
