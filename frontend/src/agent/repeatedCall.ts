// The words for a run the kernel ended because the model asked for one call again and again: the
// call as the user knows it (a command by its own text), whether the user had declined it, and how
// often it came back, counted from the run's own record.
import { ruPlural } from "../i18n/rules";
import { canonical } from "./runState";
import type { RunEvidence, RunSnapshot } from "./runTypes";

export interface RecordedCall {
  toolId: string;
  arguments?: Record<string, unknown>;
}

const COUNT_FORMS = ["раз", "раза", "раз"] as const;
const times = (n: number) => `${n} ${ruPlural(n, ...COUNT_FORMS)}`;

function firstLine(text: string): string {
  const line = text.trim().split("\n")[0] ?? "";
  return line.length > 80 ? line.slice(0, 79) + "…" : line;
}

/**
 * The run's error in the user's terms, or null when it did not end so or its record lacks the call.
 * `calls` holds the run's calls by operation, `name` gives a tool's name and `label` its shown label.
 */
export function repeatedCallText(
  run: RunSnapshot,
  calls: ReadonlyMap<string, RecordedCall>,
  name: (toolId: string) => string,
  label: (name: string) => string,
): string | null {
  if (run.error?.code !== "repeated_operation") return null;
  const stop = [...run.evidence].reverse().find((e) => e.receipt?.error?.code === "repeated_operation");
  const call = stop && calls.get(stop.operationId);
  if (!call) return null;
  const key = (c: RecordedCall | undefined) => (c ? c.toolId + "\n" + canonical(c.arguments ?? {}) : "");
  const same = run.evidence.filter((e) => e !== stop && key(calls.get(e.operationId)) === key(call));
  const tool = name(call.toolId);
  const command = tool === "project_run_command" && typeof call.arguments?.command === "string" ? firstLine(call.arguments.command) : null;
  const declined = same.findIndex((e) => e.receipt?.error?.code === "permission_denied");
  if (declined >= 0) {
    // every ask after the user's no, the one the run stopped at included
    const again = times(same.length - declined);
    return command
      ? `Вы отклонили команду «${command}», а модель просила её ещё ${again}. Задача остановлена.`
      : `Вы отклонили вызов «${label(tool)}», а модель просила его ещё ${again}. Задача остановлена.`;
  }
  const failed = times(failuresSinceSuccess(same));
  return command
    ? `Команда «${command}» уже ${failed} завершилась ошибкой. Задача остановлена, чтобы не повторять её.`
    : `Вызов «${label(tool)}» с теми же аргументами уже ${failed} завершился ошибкой. Задача остановлена, чтобы не повторять его.`;
}

// the kernel counts a call's failures again from its last success
function failuresSinceSuccess(evidence: RunEvidence[]): number {
  let n = 0;
  for (const e of evidence) n = e.receipt?.status === "succeeded" ? 0 : n + 1;
  return n;
}
