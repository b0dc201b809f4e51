import { useEffect, useRef, useState } from "react";
import { ANSWER_MAX, answerText, moveChoice, type AgentQuestion, type QuestionPick } from "./questions";

export interface QuestionCardProps {
  question: AgentQuestion;
  /** Sends the answer as a chat message for this question; false when it was not taken. */
  onAnswer?: (text: string, questionId: string) => Promise<boolean>;
  onStopTask?: () => Promise<void> | void;
  /** An option chosen by its number in the composer. */
  picked?: QuestionPick | null;
}

/** An agent's question: options, a free answer, and what became of it. */
export function QuestionCard({ question: q, onAnswer, onStopTask, picked }: QuestionCardProps) {
  const [chosen, setChosen] = useState<number | null>(null);
  const [free, setFree] = useState("");
  const [sending, setSending] = useState(false);
  const [later, setLater] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const radios = useRef<Array<HTMLInputElement | null>>([]);
  const live = q.state === "pending" && !!onAnswer;
  useEffect(() => {
    if (!picked || picked.questionId !== q.id || q.options[picked.index] === undefined) return;
    setLater(false);
    setChosen(picked.index);
    radios.current[picked.index]?.focus();
  }, [picked, q.id, q.options]);

  if (q.state === "answered")
    return (
      <div className="question-card answered" data-testid="question-card">
        <div className="question-title">{q.title ?? "Вопрос"}</div>
        <div className="question-text" data-no-translate>{q.text}</div>
        <div className="muted">Ответ получен</div>
        {q.answer ? <div className="question-answer" data-no-translate>{q.answer}</div> : null}
      </div>
    );
  if (!live) return null;
  if (later)
    return (
      <div className="question-card later" data-testid="question-card">
        <span className="muted">Задача сохранена и ждёт вашего ответа.</span>
        <button type="button" className="btn small" onClick={() => setLater(false)}>
          Ответить на вопрос
        </button>
      </div>
    );

  const text = answerText(q, chosen, free);
  const send = async () => {
    if (!text || sending || !onAnswer) return;
    setSending(true);
    setError(null);
    try {
      if (!(await onAnswer(text, q.id))) setError("Ответ не отправлен. Проверьте состояние задачи и повторите.");
    } catch {
      setError("Не удалось отправить ответ.");
    } finally {
      setSending(false);
    }
  };
  const stop = async () => {
    setError(null);
    try {
      await onStopTask?.();
    } catch {
      setError("Не удалось изменить состояние задачи.");
    }
  };
  return (
    <div className="question-card" data-testid="question-card" role="group" aria-label={q.title ?? "Вопрос"}>
      <div className="question-title">{q.title ?? "Вопрос"}</div>
      <div className="question-text" data-no-translate>{q.text}</div>
      {q.options.length ? (
        <div
          className="question-options"
          role="radiogroup"
          onKeyDown={(e) => {
            const next = moveChoice(e.key, chosen, q.options.length);
            if (next === chosen) return;
            e.preventDefault();
            setChosen(next);
            if (next !== null) radios.current[next]?.focus();
          }}
        >
          {q.options.map((o, i) => (
            <label key={o} className={chosen === i ? "question-option active" : "question-option"}>
              <input
                ref={(el) => {
                  radios.current[i] = el;
                }}
                type="radio"
                name={`question-${q.id}`}
                checked={chosen === i}
                tabIndex={chosen === i || (chosen === null && i === 0) ? 0 : -1}
                onChange={() => setChosen(i)}
              />
              <span className="question-number">{i + 1}</span>
              <span data-no-translate>{o}</span>
            </label>
          ))}
        </div>
      ) : null}
      <textarea
        className="question-free"
        placeholder="Или опишите что-то другое"
        value={free}
        maxLength={ANSWER_MAX}
        rows={2}
        data-testid="question-free"
        onChange={(e) => setFree(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && (e.metaKey || e.ctrlKey)) {
            e.preventDefault();
            void send();
          }
        }}
      />
      {error ? (
        <div className="error-text" role="alert">
          {error}
        </div>
      ) : null}
      <div className="question-buttons">
        <button type="button" className="btn small primary" disabled={!text || sending} onClick={() => void send()} data-testid="question-send">
          {sending ? "Отправляется…" : "Отправить"}
        </button>
        <button type="button" className="btn small" onClick={() => setLater(true)}>
          Позже
        </button>
        {onStopTask ? (
          <button type="button" className="btn small" onClick={() => void stop()}>
            Остановить задачу
          </button>
        ) : null}
      </div>
    </div>
  );
}
