// An engine failure the chat can show: a snake_case code with the user's text.
export class AgentError extends Error {
  readonly code: string;
  readonly details?: unknown;

  constructor(code: string, message: string, details?: unknown) {
    super(message);
    this.name = "AgentError";
    this.code = code;
    this.details = details;
  }
}

export function abortError(): Error {
  const error = new Error("Операция отменена");
  error.name = "AbortError";
  return error;
}

export function isAbortError(error: unknown): boolean {
  return error instanceof Error && error.name === "AbortError";
}

/** The page is being unloaded: what its run's turn says from then on is not the run's word. */
export function pageLeavingError(): AgentError {
  return new AgentError("page_leaving", "Страница закрывается.");
}

export function isPageLeaving(error: unknown): boolean {
  return error instanceof AgentError && error.code === "page_leaving";
}

/** The page has lost its line to the core (the application was closed or restarted): the run goes on without it. */
export function coreLostError(): AgentError {
  return new AgentError("core_unreachable", CORE_LOST);
}

export const CORE_LOST = "Нет связи с приложением Velquin Desktop. Страница продолжит работу, когда приложение снова будет доступно.";

/** The turn ends without touching its run: the page goes away, or has lost the core. */
export function leavesRunAsItIs(error: unknown): boolean {
  return error instanceof AgentError && (error.code === "page_leaving" || error.code === "core_unreachable");
}

/** Another page carries out the run now: this one refused as its executor follows it instead. */
export function isDrivenElsewhere(error: unknown): boolean {
  return error instanceof AgentError && (error.code === "run_held" || error.code === "stale_epoch");
}

export function isCoreLost(error: unknown): boolean {
  return error instanceof AgentError && error.code === "core_unreachable";
}

/** The chat already has a run live in the kernel: a new task cannot start beside it. */
export function isRunConflict(error: unknown): boolean {
  return error instanceof AgentError && error.code === "active_run_conflict";
}
