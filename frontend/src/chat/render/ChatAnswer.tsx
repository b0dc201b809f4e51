import { useMemo } from "react";
import { ArtifactCards } from "../artifacts/ArtifactCards";
import { AnswerBody, WorkStream } from "./WorkStream";
import { parseAgentText } from "./segments";

export interface ChatAnswerProps {
  message: { id: string; content: string; isError?: boolean; errorMessage?: string; isCancelled?: boolean; duration?: number | null; [key: string]: unknown };
  streaming: boolean;
}

/** One assistant message as the user sees it: the work stream, the answer and what the work produced. */
export function ChatAnswer({ message, streaming }: ChatAnswerProps) {
  const parsed = useMemo(() => parseAgentText(message.isError ? message.content.replace(/\n\nОшибка: [\s\S]*$/, "") : message.content), [message.content, message.isError]);
  const work = parsed.execs.filter((e) => e.kind === "tool" || e.kind === "command");
  const duration = typeof message.duration === "number" && Number.isFinite(message.duration) ? message.duration : null;
  return (
    <div className="chat-answer">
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
      {!streaming ? <ArtifactCards execs={parsed.execs} /> : null}
    </div>
  );
}
