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
