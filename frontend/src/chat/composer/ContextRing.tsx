// How full the model's window is: the provider's measure of the last request when there is one,
// else an estimate of what the next request will carry. The popover offers a summary at once.
import { useEffect, useRef, useState } from "react";
import { historyChars, sinceCompaction, type ChatMessage } from "../session/history";
import { lastRequest } from "../session/turnRecord";
import { POPUP_LAYER } from "../../shell/modalLayer";
import { displayLocale } from "../../i18n/translate";

// the history budget's own rate; an estimate never claims more precision than that
export const CHARS_PER_TOKEN = 3.5;
export const HIGH_PERCENT = 80;

export interface ContextUsage {
  used: number;
  window: number;
  percent: number;
  measured: boolean;
  lastInput: number | null;
  lastOutput: number | null;
}

const count = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? Math.round(v) : null);

/**
 * The used tokens: the provider's measure of the newest answer's last request; else the engine's
 * estimate of the request it is sending (plus the draft); else an estimate of the characters since
 * the last summary plus the draft.
 */
export function contextUsage(messages: ChatMessage[], window: number, draftChars: number): ContextUsage | null {
  if (!(window > 0)) return null;
  const last = lastRequest(messages);
  const measured = last?.measuredInput ?? null;
  const draft = Math.max(0, draftChars);
  const planned = count(last?.budget?.promptTokens);
  const estimate = planned !== null ? planned + Math.ceil(draft / CHARS_PER_TOKEN) : Math.ceil((historyChars(sinceCompaction(messages)) + draft) / CHARS_PER_TOKEN);
  const used = measured ?? estimate;
  const lastInput = last?.lastInput ?? null;
  const lastOutput = last?.lastOutput ?? null;
  const percent = Math.min(100, Math.round((used / window) * 100));
  return { used, window, percent, measured: measured !== null, lastInput, lastOutput };
}

export function ContextRing({
  usage,
  source,
  compacting,
  onCompact,
}: {
  usage: ContextUsage;
  /** Where the window's size comes from; null when it is only the fallback. */
  source: string | null;
  compacting: boolean;
  /** Absent while nothing can be compacted (no model, or an answer streams). */
  onCompact?: () => void;
}) {
  const [open, setOpen] = useState(false);
  const area = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const away = (e: MouseEvent) => {
      if (!area.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", away);
    return () => document.removeEventListener("mousedown", away);
  }, [open]);
  const high = usage.percent >= HIGH_PERCENT;
  const r = 7;
  const arc = 2 * Math.PI * r;
  return (
    <div className="context-ring-wrap" ref={area}>
      <button
        type="button"
        className={`context-ring${high ? " high" : ""}`}
        data-testid="context-ring"
        data-level={high ? "high" : "normal"}
        aria-haspopup="dialog"
        aria-expanded={open}
        aria-label="Контекст"
        onClick={() => setOpen((v) => !v)}
      >
        <svg width="18" height="18" viewBox="0 0 18 18" aria-hidden="true">
          <circle cx="9" cy="9" r={r} fill="none" strokeWidth="2" className="context-ring-track" />
          <circle
            cx="9"
            cy="9"
            r={r}
            fill="none"
            strokeWidth="2"
            className="context-ring-fill"
            strokeDasharray={`${(arc * usage.percent) / 100} ${arc}`}
            transform="rotate(-90 9 9)"
          />
        </svg>
        <span className="small" data-no-translate>
          {usage.percent}%
        </span>
      </button>
      {open ? (
        <div className="context-ring-popover" role="dialog" {...POPUP_LAYER} aria-label="Контекст" data-testid="context-ring-popover">
          <div data-no-translate>
            {usage.used.toLocaleString(displayLocale())} / {usage.window.toLocaleString(displayLocale())}
          </div>
          {source ? <div className="muted small">{source}</div> : null}
          {usage.lastInput !== null || usage.lastOutput !== null ? (
            <div className="muted small">
              <span>Токены запроса</span>: <span data-no-translate>{usage.lastInput ?? "—"}</span> · <span>Токены ответа</span>:{" "}
              <span data-no-translate>{usage.lastOutput ?? "—"}</span>
            </div>
          ) : null}
          <div className="small">Когда окно заполняется, старая часть разговора сворачивается в сводку. Сами сообщения остаются в переписке.</div>
          {onCompact || compacting ? (
            <button type="button" className="btn small" data-testid="context-compact" disabled={compacting} onClick={onCompact}>
              {compacting ? "Сжимаю…" : "Сжать историю сейчас"}
            </button>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}
