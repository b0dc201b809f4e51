// A server that answers on a sidecar's port but is not the application's child, as the core's
// status tells it: the core hands it nothing until the person says yes to that very listener.

export interface StrangerServer {
  port: number | null;
  program: string | null;
  user: string | null;
  /** What the person's yes is given to; the core refuses it once another server holds the port. */
  listener: string;
  reason: string;
}

const text = (x: unknown) => (typeof x === "string" && x.trim() ? x.trim() : null);

/** The stranger a status names and the person has not said yes to; null when there is none. */
export function untrustedStranger(status: unknown): StrangerServer | null {
  const s = (status && typeof status === "object" ? status : {}) as Record<string, unknown>;
  if (s.running !== true || s.foreign !== true || s.trusted === true) return null;
  const server = (s.foreignServer && typeof s.foreignServer === "object" ? s.foreignServer : {}) as Record<string, unknown>;
  return {
    port: typeof server.port === "number" ? server.port : null,
    program: text(server.program),
    user: text(server.user),
    listener: typeof s.listener === "string" ? s.listener : "",
    reason: typeof s.foreignReason === "string" ? s.foreignReason : "",
  };
}

export function strangerWhere(stranger: StrangerServer): string {
  return stranger.port === null ? "По этому адресу" : `На порту ${stranger.port}`;
}

/** Who runs it, as far as the computer tells. */
export function strangerProgram(stranger: StrangerServer): string {
  const who = stranger.user ? ` (пользователь ${stranger.user})` : "";
  return (stranger.program ?? "программу система не называет") + who;
}

/** The notice beside the server's line. */
export function strangerNotice(stranger: StrangerServer): string {
  return `${strangerWhere(stranger)} отвечает сервер, который запустило не приложение. Приложение не передаёт ему ни токен, ни инструменты, пока вы не подтвердите, что это ваш сервер.`;
}

export const strangerQuestionTitle = (stranger: StrangerServer): string =>
  stranger.port === null ? "Доверять этому серверу?" : `Доверять серверу на порту ${stranger.port}?`;

export const strangerQuestionText = (name: string): string =>
  `Этот сервер запустило не приложение. Если это ваш сервер ${name}, приложение передаст ему токен доступа и подключит его инструменты. Если вы его не запускали, откажитесь и закройте программу ниже.`;
