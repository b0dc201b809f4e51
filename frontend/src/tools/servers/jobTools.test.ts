// The job tools against the real kernel service; the native side answers as the core's job service.
import { afterEach, describe, expect, it } from "vitest";
// @ts-expect-error the kernel's own test harness is plain JavaScript
import { startKernel, tempFolder, startCommand, SCOPE } from "../../../../agent-kernel/test/support/kernel.mjs";
import { NO_KERNEL_RUN, STARTED_BY_KERNEL } from "./jobTools";
import { projectTool } from "./projectServer";
import { ChatToolState } from "./toolState";

interface Frame { method: string; payload: Record<string, unknown> }
interface Kernel {
  send(payload: unknown): Promise<{ ok: boolean; result?: unknown; error?: { code: string } }>;
  call(command: string, fields: unknown): Promise<Record<string, unknown>>;
  shutdown(): Promise<unknown>;
  nativeHandler: (frame: Frame) => unknown;
}

const kernels: Kernel[] = [];
afterEach(async () => {
  while (kernels.length) await kernels.pop()?.shutdown();
});

const JOB = { jobId: "job-1", state: "running", command: "npm run dev", sandbox: "bwrap" };

async function setup() {
  const kernel = (await startKernel(tempFolder())) as Kernel;
  kernels.push(kernel);
  const seen: Frame[] = [];
  kernel.nativeHandler = (frame) => {
    seen.push(frame);
    if (frame.method === "Jobs") return { ok: true, result: { jobs: [JOB], quota: { records: 1, limit: 256, maximum: 4096 } } };
    if (frame.method === "CancelJob") return { ok: true, result: { ...JOB, state: "cancelled" } };
    if (frame.method === "JobOutput") {
      const args = frame.payload.args as { offset?: number; limit?: number };
      if ((args.offset ?? 0) > 10) return { ok: false, error: { code: "job_invalid_cursor", noEffect: true } };
      const text = "0123456789".slice(args.offset ?? 0, (args.offset ?? 0) + (args.limit ?? 32768));
      return { ok: true, result: { jobId: "job-1", offset: args.offset ?? 0, nextOffset: (args.offset ?? 0) + text.length, hasMore: false, text } };
    }
    return { ok: false, error: { code: "native_tool_unavailable", noEffect: true } };
  };
  const run = await kernel.call("Start", startCommand());
  const bridge = {
    agentKernelRequest: async (payload: unknown) => {
      const reply = await kernel.send(payload);
      if (reply.ok) return reply.result;
      throw new Error("Kernel: " + reply.error?.code);
    },
  };
  const call = (name: string, args: Record<string, unknown>, run0: { runId?: unknown; scope?: unknown } = { runId: run.id, scope: SCOPE }, b: object = bridge) =>
    projectTool(b, { folder: "/work/p", state: new ChatToolState(), scope: "run:" + String(run.id), run: run0 }, name, args);
  return { run, seen, call };
}

const text = (r: { content: Array<{ text: string }> }) => r.content.map((c) => c.text).join("");

describe("job tools", () => {
  it("answer outside a kernel run, for a start and without a job id without asking anyone", async () => {
    const { run, seen, call } = await setup();
    const cases: Array<[string, Record<string, unknown>, { runId?: unknown; scope?: unknown } | undefined, object | undefined, string]> = [
      ["project_job_status", { job_id: "job-1" }, {}, undefined, NO_KERNEL_RUN],
      ["project_job_output", { job_id: "job-1" }, { runId: run.id, scope: SCOPE }, {}, NO_KERNEL_RUN],
      ["project_job_cancel", { job_id: "job-1" }, { runId: run.id }, undefined, NO_KERNEL_RUN],
      ["project_job_start", { command: "npm run dev" }, undefined, undefined, STARTED_BY_KERNEL],
      ["project_job_status", {}, undefined, undefined, "Не указан job_id фоновой задачи."],
      ["project_job_cancel", { job_id: "x".repeat(257) }, undefined, undefined, "Не указан job_id фоновой задачи."],
      ["project_job_output", { job_id: "job-1", offset: -1 }, undefined, undefined, "offset должен быть целым числом байт от 0 (бери nextOffset из прошлого ответа)."],
      ["project_job_output", { job_id: "job-1", limit: "10" }, undefined, undefined, "limit должен быть целым числом байт от 1 до 65536."],
    ];
    for (const [name, args, context, bridge, expected] of cases) {
      const result = await call(name, args, context, bridge);
      expect(result.isError, name).toBe(true);
      expect(text(result), JSON.stringify(args).slice(0, 60)).toBe(expected);
    }
    expect(seen).toEqual([]);
  });

  it("read the run's job status, output pages and cancel through the kernel, scoped to the run", async () => {
    const { run, seen, call } = await setup();
    const status = await call("project_job_status", { job_id: "job-1" });
    expect(status.structuredContent).toEqual({ job: JOB });
    expect(JSON.parse(text(status))).toEqual(JOB);
    expect(seen.at(-1)).toMatchObject({ method: "Jobs", payload: { runId: run.id, scope: SCOPE } });

    const missing = await call("project_job_status", { job_id: "job-2" });
    expect([missing.isError, text(missing)]).toEqual([true, "Инструмент отказал в выполнении: job_not_found"]);

    // limits out of range are brought into it; offsets are bytes and pages follow by nextOffset
    const pages: Array<[Record<string, unknown>, Record<string, unknown>, string]> = [
      [{ job_id: "job-1" }, { job_id: "job-1" }, "0123456789"],
      [{ job_id: "job-1", offset: 4, limit: 0 }, { job_id: "job-1", offset: 4, limit: 1 }, "4"],
      [{ job_id: "job-1", offset: 8, limit: 100000 }, { job_id: "job-1", offset: 8, limit: 65536 }, "89"],
    ];
    for (const [args, sent, expected] of pages) {
      const page = await call("project_job_output", args);
      expect(seen.at(-1)?.payload.args, JSON.stringify(args)).toEqual(sent);
      const body = JSON.parse(text(page));
      expect(body.text).toBe(expected);
      expect(body.nextOffset).toBe(body.offset + expected.length);
    }
    const beyond = await call("project_job_output", { job_id: "job-1", offset: 11 });
    expect(text(beyond)).toBe("Инструмент отказал в выполнении: job_invalid_cursor");

    const cancelled = await call("project_job_cancel", { job_id: "job-1" });
    expect(cancelled.structuredContent).toEqual({ job: { ...JOB, state: "cancelled" } });
    expect(seen.at(-1)).toMatchObject({ method: "CancelJob", payload: { jobId: "job-1", runId: run.id, scope: SCOPE } });

    // another account's scope does not reach the run, and the core is not asked
    const before = seen.length;
    const foreign = await call("project_job_cancel", { job_id: "job-1" }, { runId: run.id, scope: { accountId: "other", workspaceId: "desktop" } });
    expect(text(foreign)).toBe("Инструмент отказал в выполнении: not_found");
    expect(seen.length).toBe(before);
  });
});
