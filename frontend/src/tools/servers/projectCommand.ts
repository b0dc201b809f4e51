// The answer of project_run_command as the model reads it, with the run's record beside it.
import type { McpToolResult } from "./toolResult";

export interface CommandRun {
  command?: string;
  exit_code?: number | null;
  timed_out?: boolean;
  // why a bound of the command (its memory as a whole) ended it
  limitReason?: string | null;
  seconds?: number;
  output?: string;
  sandbox?: unknown;
}

const SANDBOX_HINT =
  "(Запись разрешена только в папку проекта и $TMPDIR: остальная система в изоляции доступна только для чтения.)";

export function commandResult(run: CommandRun, requested: string): McpToolResult {
  const command = typeof run.command === "string" ? run.command : requested;
  const seconds = typeof run.seconds === "number" && Number.isFinite(run.seconds) ? run.seconds : 0;
  const timedOut = run.timed_out === true;
  const code = typeof run.exit_code === "number" ? run.exit_code : null;
  const limited = typeof run.limitReason === "string" && run.limitReason !== "" ? run.limitReason : null;
  const status = timedOut
    ? "остановлена по таймауту через " + seconds.toFixed(1) + " с"
    : limited ? limited + ", " + seconds.toFixed(1) + " с"
    : "код выхода " + (code ?? "?") + ", " + seconds.toFixed(1) + " с";
  const output = typeof run.output === "string" ? run.output : "";
  const lines = ["$ " + command, "(" + status + ")", output.trim() === "" ? "(команда ничего не вывела)" : output];
  if (/Operation not permitted|Read-only file system/.test(output)) lines.push(SANDBOX_HINT);
  const structured = {
    command,
    exit_code: code,
    timed_out: timedOut,
    ...(limited ? { limitReason: limited } : {}),
    seconds,
    output,
    ...(run.sandbox !== undefined ? { sandbox: run.sandbox } : {}),
  };
  return {
    ...(code === 0 && !timedOut && !limited ? {} : { isError: true }),
    content: [{ type: "text", text: lines.join("\n") }],
    structuredContent: structured,
  };
}
