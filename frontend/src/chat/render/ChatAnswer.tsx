import { useMemo } from "react";
import { ArtifactCards } from "../artifacts/ArtifactCards";
import { AnswerBody, WorkStream } from "./WorkStream";
import { parseAgentText } from "./segments";
import { changedFiles, changedFilesHeader, liveDetail, liveLabel } from "./liveStatus";
import { formatDuration } from "./workText";
import { useEffect, useState } from "react";

function useElapsed(since: number | undefined, running: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!running) return;
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [running]);
  return since ? Math.max(0, now - since) : 0;
}

export interface ChatAnswerProps {
  message: { id: string; content: string; isError?: boolean; errorMessage?: string; isCancelled?: boolean; duration?: number | null; [key: string]: unknown };
  streaming: boolean;
}

/** One assistant message as the user sees it: the work stream, the answer and what the work produced. */
export function ChatAnswer({ message, streaming }: ChatAnswerProps) {
  const parsed = useMemo(() => parseAgentText(message.isError ? message.content.replace(/\n\nОшибка: [\s\S]*$/, "") : message.content), [message.content, message.isError]);
  const work = parsed.execs.filter((e) => e.kind === "tool" || e.kind === "command");
  const duration = typeof message.duration === "number" && Number.isFinite(message.duration) ? message.duration : null;
  const started = typeof message.generationStartedAt === "number" ? message.generationStartedAt : undefined;
  const elapsed = useElapsed(started, streaming);
  const running = streaming ? parsed.execs.find((e) => e.status === "inProgress" && (e.kind === "tool" || e.kind === "command")) ?? null : null;
  const live = { elapsedMs: elapsed, runningStep: running, lastChannel: parsed.answer ? ("text" as const) : null, reasoningChars: parsed.thinking.length };
  const files = streaming ? [] : changedFiles(parsed.execs);
  return (
    <div className="chat-answer">
      {streaming ? (
        <div className="live-status" role="status" data-testid="live-status">
          <span className="live-spinner" aria-hidden="true" />
          <span>{liveLabel(live)}</span>
          <span className="muted" data-no-translate={!!running?.target || undefined}>{liveDetail(live)}</span>
          <span className="muted">{formatDuration(elapsed / 1000)}</span>
        </div>
      ) : null}
      <WorkStream
        messageId={message.id}
        execs={parsed.execs}
        streaming={streaming}
        durationSeconds={duration}
        answer={{ text: parsed.answer, execs: parsed.execs, error: !!message.isError, cancelled: !!message.isCancelled }}
      />
      {parsed.answer || streaming || !message.isError ? (
        <AnswerBody text={parsed.answer} streaming={streaming} usedTools={work.length > 0} onlyReasoning={!!parsed.thinking && !work.length} />
      ) : null}
      {files.length ? (
        <details className="changed-files" data-testid="changed-files">
          <summary>{changedFilesHeader(files)}</summary>
          <ul>
            {files.map((f) => (
              <li key={f.path} data-no-translate>
                {f.path} {f.isNew ? <span className="badge">новый</span> : null}{" "}
                <span className="muted" title={f.added === null ? "Полная статистика строк недоступна" : undefined}>
                  {f.added === null ? "—" : `+${f.added} −${f.removed ?? 0}`}
                </span>
              </li>
            ))}
          </ul>
        </details>
      ) : null}
      {!streaming ? <ArtifactCards execs={parsed.execs} /> : null}
    </div>
  );
}
