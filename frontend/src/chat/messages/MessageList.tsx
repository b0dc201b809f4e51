import { createContext, memo, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState, type ComponentType, type ReactNode } from "react";
import { answerText, type ChatMessage } from "../session/history";
import { QuestionCard } from "./QuestionCard";
import { splitErrorLine } from "./errorLine";
import { agentQuestions, type QuestionPick } from "./questions";
import { hasUndoCard, UndoFilesCard } from "./UndoFilesCard";
import { currentMark, questionIndexes, railWindow, turnMark } from "./turnNav";
import { Icon } from "../../icons/icons";

export interface AnswerBodyProps {
  message: ChatMessage;
  streaming: boolean;
}

/** Until the rich renderer is wired in, an answer shows as plain text without its markup. */
export function PlainAnswerBody({ message }: AnswerBodyProps) {
  return <div className="chat-answer-text">{shownAnswer(message)}</div>;
}

/** The answer's own text: no markup, and no error line (the row shows that on its own). */
function shownAnswer(message: ChatMessage): string {
  return answerText({ ...message, content: splitErrorLine(message).body, isError: false });
}

/** A summary the model reads instead of the messages above it; the newest one marks where that starts. */
function CompactionCard({ message, newest }: { message: ChatMessage; newest: boolean }) {
  const count = typeof message.replacedCount === "number" ? message.replacedCount : 0;
  const focus = typeof message.focus === "string" && message.focus.trim() ? message.focus.trim() : null;
  return (
    <div className="chat-compaction" data-testid="message-compaction" data-message-id={message.id}>
      <details>
        <summary>
          <span>Сжатая история</span> · <span>свёрнуто сообщений:</span> <span data-no-translate>{count}</span>
        </summary>
        {focus ? (
          <div className="muted small">
            <span>Фокус</span>: <span data-no-translate>{focus}</span>
          </div>
        ) : null}
        <div className="chat-compaction-text" data-no-translate>
          {message.content}
        </div>
      </details>
      <div className="muted small">Сообщения выше сохранены и остаются в переписке — модели вместо них отправляется эта сводка.</div>
      {newest ? (
        <div className="chat-compaction-divider muted small" role="separator" data-testid="compaction-divider">
          Дальше — то, что видит модель
        </div>
      ) : null}
    </div>
  );
}

const STICK_PX = 48;
// a long chat renders its newest messages; older ones come on request, so a page with
// thousands of turns keeps the work and memory of a short one
export const WINDOW = 60;

const MessageRow = memo(function MessageRow({
  message,
  streaming,
  AnswerBody,
  onRetry,
  onAnswer,
  onStopTask,
  onUndo,
  onFeedback,
  userBefore,
  newestCompaction = false,
  dockQuestions = false,
  questionPick = null,
}: {
  onFeedback?: (messageId: string, value: "up" | "down") => void;
  message: ChatMessage;
  streaming: boolean;
  AnswerBody: ComponentType<AnswerBodyProps>;
  onRetry?: (userId: string) => void;
  /** Given only to the last answer, whose question may still wait. */
  onAnswer?: (text: string, questionId: string) => Promise<boolean>;
  onStopTask?: () => void;
  onUndo?: (messageId: string) => Promise<boolean>;
  userBefore?: string;
  newestCompaction?: boolean;
  dockQuestions?: boolean;
  questionPick?: QuestionPick | null;
}) {
  const questions = useMemo(() => agentQuestions(message.agentRun), [message.agentRun]);
  const errorLine = message.role === "assistant" ? splitErrorLine(message).error : null;
  if (message.role === "compaction") return <CompactionCard message={message} newest={newestCompaction} />;
  if (message.role === "user")
    return (
      <div className="chat-msg user" data-testid="message-user" data-message-id={message.id}>
        <div className="chat-bubble" data-no-translate>
          {message.content}
        </div>
        {Array.isArray(message.attachments) && message.attachments.length ? (
          <div className="chat-msg-attachments" data-testid="message-attachments">
            {(message.attachments as { id: string; name: string }[]).map((a) => (
              <span key={a.id} className="badge" data-no-translate>
                {a.name}
              </span>
            ))}
          </div>
        ) : null}
      </div>
    );
  return (
    <div
      className={`chat-msg assistant${message.isError ? " error" : ""}`}
      data-testid="message-assistant"
      data-message-id={message.id}
      data-streaming={streaming ? "true" : undefined}
    >
      <AnswerBody message={message} streaming={streaming} />
      {(dockQuestions ? [] : questions).map((q) => (
        <QuestionCard key={q.id} question={q} onAnswer={streaming ? undefined : onAnswer} onStopTask={onStopTask} picked={questionPick} />
      ))}
      {errorLine !== null ? <div className="chat-error-text">{"Ошибка: " + errorLine}</div> : null}
      {message.isCancelled ? <div className="muted small">Остановлено</div> : null}
      {!streaming && hasUndoCard(message.agentRun) ? (
        <UndoFilesCard run={message.agentRun} onUndo={onUndo ? () => onUndo(message.id) : undefined} />
      ) : null}
      {!streaming ? (
        <div className="chat-actions">
          <button className="btn small" onClick={() => void navigator.clipboard?.writeText(shownAnswer(message))}>
            Копировать
          </button>
          {onFeedback
            ? (["up", "down"] as const).map((v) => (
                <button
                  key={v}
                  className={message.feedback === v ? "btn small active" : "btn small"}
                  aria-pressed={message.feedback === v}
                  aria-label={v === "up" ? "Хороший ответ" : "Плохой ответ"}
                  data-testid={`feedback-${v}`}
                  onClick={() => onFeedback(message.id, v)}
                >
                  <Icon name={v === "up" ? "thumb-up" : "thumb-down"} size={15} />
                </button>
              ))
            : null}
          {userBefore && onRetry ? (
            <button className="btn small" onClick={() => onRetry(userBefore)}>
              Повторить
            </button>
          ) : null}
          <BranchControl messageId={message.id} />
        </div>
      ) : null}
    </div>
  );
});

// Whether a chat can be branched now changes with every turn (not while one streams): the rows'
// branch controls read it here, so the settled rows do not render again at each turn's start and end.
const BranchContext = createContext<((messageId: string) => void) | undefined>(undefined);

function BranchControl({ messageId }: { messageId: string }) {
  const onBranch = useContext(BranchContext);
  const [open, setOpen] = useState(false);
  if (!onBranch) return null;
  return (
    <span className="chat-branch">
      <button className="btn small" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen((v) => !v)} data-testid="answer-branch">
        Продолжить в
      </button>
      {open ? (
        <button
          className="btn small"
          role="menuitem"
          data-testid="answer-branch-new"
          // it may wrap below the list's visible end, where the click that opened it cannot see it
          ref={(el) => el?.scrollIntoView?.({ block: "nearest" })}
          onClick={() => {
            setOpen(false);
            onBranch(messageId);
          }}
        >
          Новом чате
        </button>
      ) : null}
    </span>
  );
}

export function MessageList({
  messages,
  streamingId,
  loading,
  AnswerBody = PlainAnswerBody,
  onRetry,
  onBranch,
  onAnswer,
  onStopTask,
  onUndo,
  onFeedback,
  dockQuestions = false,
  questionPick = null,
  tail = null,
}: {
  messages: ChatMessage[];
  streamingId: string | null;
  loading: boolean;
  AnswerBody?: ComponentType<AnswerBodyProps>;
  onRetry?: (userId: string) => void;
  onBranch?: (messageId: string) => void;
  onAnswer?: (text: string, questionId: string) => Promise<boolean>;
  onStopTask?: () => void;
  /** An option of the waiting question chosen by its number in the composer. */
  questionPick?: QuestionPick | null;
  /** Restores the files a finished run of the message changed; false when it did not happen. */
  onUndo?: (messageId: string) => Promise<boolean>;
  onFeedback?: (messageId: string, value: "up" | "down") => void;
  /** The caller shows the questions of the run above its composer instead of in the answers. */
  dockQuestions?: boolean;
  /** What follows the last answer in the list (its failure card): it scrolls with the messages. */
  tail?: ReactNode;
}) {
  const box = useRef<HTMLDivElement | null>(null);
  const [shown, setShown] = useState(WINDOW);
  const first = messages[0]?.id;
  useEffect(() => setShown(WINDOW), [first]);
  const start = Math.max(0, messages.length - shown);
  const scroll = useStickyScroll(box, messages);
  const questions = useMemo(() => questionIndexes(messages), [messages]);
  // a mark's message may lie above the rendered ones: show down to it, then scroll there
  const wanted = useRef<string | null>(null);
  const reveal = (id: string) => {
    scroll.release();
    const at = messages.findIndex((m) => m.id === id);
    if (at >= 0 && at < start) {
      wanted.current = id;
      setShown(messages.length - at);
    } else if (box.current) rowOf(box.current, id)?.scrollIntoView?.({ block: "start" });
  };
  useLayoutEffect(() => {
    const id = wanted.current;
    const row = id && box.current ? rowOf(box.current, id) : null;
    if (!row) return;
    wanted.current = null;
    row.scrollIntoView?.({ block: "start" });
  }, [shown]);
  const last = messages[messages.length - 1];
  let newestCompaction: string | undefined;
  for (let i = messages.length - 1; i >= 0 && newestCompaction === undefined; i--) if (messages[i].role === "compaction") newestCompaction = messages[i].id;
  let lastUser: string | undefined;
  for (let i = start - 1; i >= 0 && lastUser === undefined; i--) if (messages[i].role === "user") lastUser = messages[i].id;
  return (
    <BranchContext.Provider value={onBranch}>
      <div className="chat-messages-wrap">
        <div className="chat-messages" ref={box} data-testid="chat-messages">
          {loading ? <div className="muted chat-loading">Загружаю чат…</div> : null}
          {start > 0 ? (
            <button
              className="btn small chat-earlier"
              onClick={() => {
                scroll.release();
                setShown((n) => n + WINDOW);
              }}
            >
              Показать предыдущие сообщения
            </button>
          ) : null}
          {messages.slice(start).map((m) => {
            if (m.role === "user") lastUser = m.id;
            return (
              <MessageRow
                key={m.id}
                message={m}
                streaming={m.id === streamingId}
                AnswerBody={AnswerBody}
                onRetry={onRetry}
                onAnswer={m === last ? onAnswer : undefined}
                onStopTask={m === last ? onStopTask : undefined}
                onUndo={onUndo}
                onFeedback={onFeedback}
                userBefore={m.role === "assistant" ? lastUser : undefined}
                newestCompaction={m.id === newestCompaction}
                dockQuestions={dockQuestions}
                questionPick={m === last ? questionPick : null}
              />
            );
          })}
          {tail}
        </div>
        {scroll.far ? (
          <button type="button" className="btn small chat-to-bottom" data-testid="to-bottom" data-no-search onClick={scroll.toBottom}>
            К последнему сообщению
          </button>
        ) : null}
        {questions.length > 1 ? (
          <TurnNavigation messages={messages} questions={questions} streamingId={streamingId} box={box} following={scroll.following} onGo={reveal} />
        ) : null}
      </div>
    </BranchContext.Provider>
  );
}

const FAR_PX = 320;

const rowOf = (el: HTMLElement, id: string) => [...el.querySelectorAll<HTMLElement>("[data-message-id]")].find((r) => r.dataset.messageId === id) ?? null;
const USER_SCROLL_MS = 500;

/**
 * The list follows new content while the reader is at its end; a scroll the reader made (wheel,
 * touch, keys, pointer in the last half second) decides whether it still does. Otherwise the first
 * visible message stays where it was while content above or inside it grows.
 */
function useStickyScroll(box: React.RefObject<HTMLDivElement | null>, messages: unknown) {
  const stick = useRef(true);
  const touched = useRef(0);
  const anchor = useRef<{ id: string; top: number } | null>(null);
  const [far, setFar] = useState(false);

  const remember = (el: HTMLDivElement) => {
    const top = el.getBoundingClientRect().top;
    for (const row of el.querySelectorAll<HTMLElement>("[data-message-id]")) {
      const at = row.getBoundingClientRect();
      if (at.bottom > top) {
        anchor.current = { id: row.dataset.messageId!, top: at.top - top };
        return;
      }
    }
    anchor.current = null;
  };

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const touch = () => void (touched.current = performance.now());
    const onScroll = () => {
      const distance = el.scrollHeight - el.scrollTop - el.clientHeight;
      if (performance.now() - touched.current <= USER_SCROLL_MS) stick.current = distance <= STICK_PX;
      setFar(distance > FAR_PX);
      // the anchor is read back only while the list does not follow its end: following it, each
      // streamed frame scrolls, and measuring every row then costs a layout for nothing
      if (!stick.current) remember(el);
    };
    const inputs = ["wheel", "touchstart", "touchmove", "keydown", "pointerdown"] as const;
    for (const name of inputs) el.addEventListener(name, touch, { passive: true });
    el.addEventListener("scroll", onScroll, { passive: true });
    return () => {
      for (const name of inputs) el.removeEventListener(name, touch);
      el.removeEventListener("scroll", onScroll);
    };
  }, [box]);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    if (stick.current) {
      el.scrollTop = el.scrollHeight;
      return;
    }
    const a = anchor.current;
    const row = a ? rowOf(el, a.id) : null;
    if (a && row) el.scrollTop += row.getBoundingClientRect().top - el.getBoundingClientRect().top - a.top;
  }, [box, messages]);

  return {
    far,
    /** The list shows its end and keeps it in sight as it grows. */
    following: () => stick.current,
    release: () => {
      stick.current = false;
      if (box.current) remember(box.current);
    },
    toBottom: () => {
      const el = box.current;
      if (!el) return;
      stick.current = true;
      el.scrollTop = el.scrollHeight;
      setFar(false);
    },
  };
}

function TurnNavigation({
  messages,
  questions,
  streamingId,
  box,
  following,
  onGo,
}: {
  messages: ChatMessage[];
  /** Where the questions stand in `messages`. */
  questions: number[];
  streamingId: string | null;
  box: React.RefObject<HTMLDivElement | null>;
  following: () => boolean;
  onGo: (id: string) => void;
}) {
  const [current, setCurrent] = useState<string | null>(null);
  // the rail follows the list's scrolling itself, so a scroll renders the rail and not the whole list
  const [version, setVersion] = useState(0);
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const moved = () => setVersion((v) => v + 1);
    el.addEventListener("scroll", moved, { passive: true });
    return () => el.removeEventListener("scroll", moved);
  }, [box]);
  // a list that follows its end has its newest question current: nothing is measured, and a new
  // turn's mark is current in the render that draws the turn, not in a render and a frame after it
  const newest = questions.length ? messages[questions[questions.length - 1]].id : null;
  if (newest !== null && newest !== current && following()) setCurrent(newest);
  useEffect(() => {
    const el = box.current;
    if (!el || !questions.length || following()) return;
    const top = el.getBoundingClientRect().top;
    const rows = new Map([...el.querySelectorAll<HTMLElement>("[data-message-id]")].map((r) => [r.dataset.messageId, r]));
    const tops = questions.flatMap((i) => {
      const row = rows.get(messages[i].id);
      return row ? [{ id: messages[i].id, top: row.getBoundingClientRect().top - top }] : [];
    });
    setCurrent(currentMark(tops, el.scrollHeight - el.scrollTop - el.clientHeight <= STICK_PX));
  }, [messages, questions, box, version]);
  // only the marks the rail shows are made: a chat of thousands of questions keeps a short rail
  const { start, end } = railWindow(
    questions.length,
    current === null ? -1 : questions.findIndex((i) => messages[i].id === current),
  );
  const marks = questions.slice(start, end).map((i) => turnMark(messages, i, streamingId));
  return (
    <nav className="turn-nav" aria-label="Навигация по вопросам" data-testid="turn-nav" data-no-search>
      {marks.map((m) => {
        const files = m.files.length ? "\n" + m.files.join(", ") + (m.moreFiles ? ` +${m.moreFiles}` : "") : "";
        return (
          <button
            key={m.id}
            type="button"
            className={m.id === current ? "turn-mark current" : "turn-mark"}
            aria-current={m.id === current ? "true" : undefined}
            title={`${m.question}\n${m.answer}${files}`}
            data-testid="turn-mark"
            onClick={() => onGo(m.id)}
          />
        );
      })}
    </nav>
  );
}
