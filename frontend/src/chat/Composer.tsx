import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { atMatches, slashMatches, type ContextChoice, type SlashCommand } from "./chatActions";
import { dropTypedAt } from "./attachments";
import { DictationButton, useDictation, type DictationPort } from "./dictation";
import { LEVEL_LABELS, reasoningLabel, type Level, type ReasoningControl } from "./reasoning";

/** The reasoning effort of the chosen model: its levels, or a plain "Всегда" for a model that always reasons. */
export function ReasoningPicker({ control, value, onChange }: { control: ReasoningControl; value: Level; onChange: (l: Level) => void }) {
  if (control.kind === "none")
    return control.alwaysReasons ? (
      <span className="muted small" data-testid="reasoning-always">
        {reasoningLabel(control, value)}
      </span>
    ) : null;
  return (
    <select aria-label="Размышления" data-testid="reasoning-picker" value={control.levels.includes(value) ? value : "auto"} onChange={(e) => onChange(e.target.value as Level)}>
      {control.levels.map((l) => (
        <option key={l} value={l}>
          {LEVEL_LABELS[l]}
        </option>
      ))}
    </select>
  );
}
import { ACCESS_MODES, type AccessMode } from "./approvals/policy";
import { PROVIDER_LABELS, type ModelEntry } from "../model/modelList";
import { PICKER_KEYS, pickerHits, pickerLayout, pickerNames } from "./modelPicker";

export const ACCESS_LABELS: Record<AccessMode, { label: string; text: string }> = {
  auto: { label: "Авто", text: "Агент сам решает, что требует подтверждения" },
  manual: { label: "Вручную", text: "Всегда спрашивать перед изменениями" },
  acceptEdits: { label: "Принимать правки", text: "Автоматически принимать правки файлов" },
  plan: { label: "План", text: "Составление плана перед внесением изменений" },
  bypass: { label: "Обход запросов разрешений", text: "Принимает все разрешения" },
};

export function ModelPicker({
  models,
  value,
  status,
  onChange,
  onRefresh,
  onManage,
}: {
  models: ModelEntry[];
  value: string | null;
  status: string;
  onChange: (id: string) => void;
  onRefresh: () => void;
  /** Opens the provider settings. */
  onManage?: () => void;
}) {
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const area = useRef<HTMLDivElement>(null);
  const menu = useFocusWhenOpen(open && models.length <= PICKER_KEYS);
  useOutside(area, open, () => setOpen(false));
  const chosen = models.find((m) => m.id === value) ?? null;
  const label = chosen ? chosen.name : status === "disconnected" && !models.length ? "Runtime offline" : "Выбрать модель";
  const names = useMemo(() => pickerNames(models), [models]);
  const layout = useMemo(() => pickerLayout(models, value), [models, value]);
  const searching = models.length > PICKER_KEYS && !!query.trim();
  const hits = useMemo(() => (searching ? pickerHits(models, query) : []), [models, query, searching]);
  const pick = (id: string) => {
    onChange(id);
    setOpen(false);
    setQuery("");
  };
  const row = (m: ModelEntry, key?: number) => (
    <button key={m.id} role="option" aria-selected={m.id === value} className={m.id === value ? "model-row active" : "model-row"} onClick={() => pick(m.id)}>
      {key ? <span className="model-key muted">{key}</span> : null}
      <span data-no-translate>{names.get(m.id) ?? m.name}</span>
      {m.status === "loaded" ? <span className="badge">в памяти</span> : null}
    </button>
  );
  const shown = searching ? hits : layout.main;
  const onKeys = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === "Escape") {
      setOpen(false);
      return;
    }
    // number keys pick from the list in view, unless they are typed into the search
    if ((e.target as HTMLElement).tagName === "INPUT" || !/^[1-9]$/.test(e.key)) return;
    const m = shown[Number(e.key) - 1];
    if (m) {
      e.preventDefault();
      pick(m.id);
    }
  };
  let heading: string | null = null;
  return (
    <div className="model-picker" ref={area}>
      <button className="btn small" data-testid="model-picker" aria-expanded={open} onClick={() => setOpen((v) => !v)}>
        {label}
      </button>
      {open ? (
        <div className="model-menu" role="listbox" tabIndex={-1} onKeyDown={onKeys} ref={menu}>
          {models.length > PICKER_KEYS ? (
            <input
              autoFocus
              placeholder="Найти модель"
              aria-label="Найти модель"
              value={query}
              onChange={(e) => setQuery(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter" && hits[0]) pick(hits[0].id);
              }}
            />
          ) : null}
          {searching ? (
            <>
              <div className="model-group">Найдено</div>
              {hits.length ? hits.map((m, i) => row(m, i + 1)) : <div className="muted">Ничего не найдено</div>}
            </>
          ) : (
            <>
              {!models.length ? <div className="muted">В списке пока нет моделей. Включите нужные в разделе «Модели».</div> : null}
              {layout.main.length ? <div className="model-group">{PROVIDER_LABELS[layout.provider ?? ""] ?? layout.provider}</div> : null}
              {layout.main.map((m, i) => row(m, i + 1))}
              {layout.others.length ? <div className="model-group">Другие модели</div> : null}
              {layout.others.map((g) => {
                const head = g.heading !== heading ? ((heading = g.heading), <div key={g.heading} className="model-group muted">{g.heading}</div>) : null;
                return (
                  <div key={g.provider}>
                    {head}
                    <div className="model-group">{g.label}</div>
                    {g.models.map((m) => row(m))}
                  </div>
                );
              })}
            </>
          )}
          {onManage ? (
            <button
              className="model-row muted"
              data-testid="model-manage"
              onClick={() => {
                setOpen(false);
                onManage();
              }}
            >
              Управление моделями
            </button>
          ) : null}
          <button className="model-row muted" onClick={onRefresh}>
            Обновить список
          </button>
        </div>
      ) : null}
    </div>
  );
}

/** The access mode, its five modes numbered 1 to 5; a number key picks while the menu is open. */
export function AccessPicker({ mode, onMode }: { mode: AccessMode; onMode: (m: AccessMode) => void }) {
  const [open, setOpen] = useState(false);
  const area = useRef<HTMLDivElement>(null);
  const menu = useFocusWhenOpen(open);
  useOutside(area, open, () => setOpen(false));
  const choose = (m: AccessMode) => {
    onMode(m);
    setOpen(false);
  };
  return (
    <div className="model-picker access-picker" ref={area}>
      <button className="btn small" data-testid="access-picker" aria-label="Доступ" aria-expanded={open} title={ACCESS_LABELS[mode].text} onClick={() => setOpen((v) => !v)}>
        {ACCESS_LABELS[mode].label}
      </button>
      {open ? (
        <div
          className="model-menu"
          role="listbox"
          aria-label="Доступ"
          tabIndex={-1}
          ref={menu}
          onKeyDown={(e) => {
            const m = ACCESS_MODES[Number(e.key) - 1];
            if (/^[1-5]$/.test(e.key) && m) {
              e.preventDefault();
              choose(m);
            } else if (e.key === "Escape") setOpen(false);
          }}
        >
          {ACCESS_MODES.map((m, i) => (
            <button key={m} role="option" aria-selected={m === mode} className={m === mode ? "model-row active" : "model-row"} onClick={() => choose(m)}>
              <span className="model-key muted">{i + 1}</span>
              <span className="access-mode">
                <span>
                  {ACCESS_LABELS[m].label}
                  {m === "auto" ? <span className="badge">Рекомендуется</span> : null}
                </span>
                <span className="muted small">{ACCESS_LABELS[m].text}</span>
              </span>
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}

// a menu opened from its button takes the keys, so its number keys work at once
function useFocusWhenOpen(open: boolean) {
  const menu = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (open) menu.current?.focus({ preventScroll: true });
  }, [open]);
  return menu;
}

function useOutside(area: React.RefObject<HTMLElement | null>, open: boolean, close: () => void) {
  useEffect(() => {
    if (!open) return;
    const away = (e: MouseEvent) => {
      if (!area.current?.contains(e.target as Node)) close();
    };
    document.addEventListener("mousedown", away);
    return () => document.removeEventListener("mousedown", away);
  }, [area, open, close]);
}

const inputDrafts = new Map<string, string>();

// the continue word the kernel run reads as "go on where you stopped"
const CONTINUE_TEXT = "Продолжить";

export function Composer({
  streaming,
  disabledReason,
  onSend,
  onStop,
  mode,
  onMode,
  picker,
  reasoning,
  errors,
  attachments,
  hasAttachments = false,
  onPasteFiles,
  sentElsewhere,
  canSteer = false,
  steeringBusy = false,
  contextRing,
  canResume = false,
  skills,
  onSkill,
  pendingSkill,
  onDropSkill,
  onChip,
  dictation,
  onClearErrors,
  draftKey,
  compact = false,
}: {
  onClearErrors?: () => void;
  /** The account and chat whose unsent text the field holds. */
  draftKey?: string;
  /** Adds a context chip chosen from the "@" menu. */
  onChip?: (id: ContextChoice["id"]) => void;
  /** Where dictation comes from; none where the page cannot dictate. */
  dictation?: DictationPort | null;
  /** The side chat's composer: the field and its buttons, the chat's model and access shown elsewhere. */
  compact?: boolean;
  /** A paused run waits: the empty composer continues it. */
  canResume?: boolean;
  skills?: readonly { id: string; name: string; description: string }[];
  onSkill?: (skill: { id: string; name: string; description: string }) => void;
  /** The skill that goes into the next request, shown beside the field. */
  pendingSkill?: { name: string } | null;
  onDropSkill?: () => void;
  /** The context usage ring, given the draft's length so the estimate counts it. */
  contextRing?: (draftChars: number) => React.ReactNode;
  streaming: boolean;
  /** While the answer streams, a message sent now steers its live kernel run. */
  canSteer?: boolean;
  steeringBusy?: boolean;
  disabledReason: string | null;
  onSend: (text: string) => boolean | Promise<boolean>;
  onStop: () => void;
  mode: AccessMode;
  onMode: (m: AccessMode) => void;
  picker: React.ReactNode;
  reasoning?: React.ReactNode;
  errors: string[];
  /** The attachment strip shown above the input. */
  attachments?: React.ReactNode;
  hasAttachments?: boolean;
  onPasteFiles?: (files: File[]) => void;
  /** A text sent on the composer's behalf (after the image dialog): the field drops it once sent. */
  sentElsewhere?: { text: string; n: number } | null;
}) {
  // each chat keeps its own unsent text for the page's life; every change is kept under its chat
  const [text, setRaw] = useState(() => (draftKey ? (inputDrafts.get(draftKey) ?? "") : ""));
  const shownKey = useRef(draftKey);
  const setText = useCallback((next: string | ((now: string) => string)) => {
    setRaw((now) => {
      const value = typeof next === "function" ? next(now) : next;
      const key = shownKey.current;
      if (key) {
        if (value) inputDrafts.set(key, value);
        else inputDrafts.delete(key);
      }
      return value;
    });
  }, []);
  useEffect(() => {
    if (shownKey.current === draftKey) return;
    shownKey.current = draftKey;
    setRaw(draftKey ? (inputDrafts.get(draftKey) ?? "") : "");
  }, [draftKey]);
  useEffect(() => {
    if (sentElsewhere) setText((now) => (now === sentElsewhere.text ? "" : now));
  }, [sentElsewhere]);
  const [slashShut, setSlashShut] = useState(false);
  const [slashAt, setSlashAt] = useState(0);
  const files = useRef<HTMLInputElement>(null);
  const field = useRef<HTMLTextAreaElement>(null);
  const commands = slashShut ? null : slashMatches(text, skills);
  const slashOpen = !!commands && commands.length > 0;
  const chips = slashShut || slashOpen || !onChip ? null : atMatches(text);
  const atOpen = !!chips && chips.length > 0;
  const voice = useDictation(dictation ?? null, (said) => setText((now) => (now && !/\s$/.test(now) ? now + " " : now) + said));
  const steering = streaming && canSteer;
  // a steer is text only; the send path says so when files wait in the draft
  const ready = steering ? !!text.trim() && !steeringBusy : !!text.trim() || hasAttachments;
  const runCommand = (c: SlashCommand) => {
    setSlashShut(false);
    setSlashAt(0);
    if (c.skill) {
      setText("");
      onSkill?.(c.skill);
      field.current?.focus();
      return;
    }
    if (c.insert === undefined) {
      setText("");
      files.current?.click();
      return;
    }
    setText(c.insert);
    field.current?.focus();
  };
  const resume = !streaming && canResume && !text.trim() && !hasAttachments;
  const send = async (button = false) => {
    if (resume && button && !disabledReason) {
      await Promise.resolve(onSend(CONTINUE_TEXT)).catch(() => false);
      return;
    }
    if ((streaming && !steering) || !ready || disabledReason) return;
    const sent = text;
    let accepted = false;
    try {
      accepted = await onSend(sent);
    } catch {
      // the send path shows its own error; the draft stays
    }
    if (accepted) {
      setText((now) => (now === sent ? "" : now));
      onClearErrors?.();
    }
  };
  const chooseChip = (c: ContextChoice) => {
    setSlashAt(0);
    setText((now) => dropTypedAt(now));
    onChip?.(c.id);
    field.current?.focus();
  };
  // the open menu takes the arrows, Enter, Tab and Escape; true when it took the key
  const menuKey = <T,>(e: KeyboardEvent<HTMLTextAreaElement>, items: readonly T[], choose: (item: T) => void): boolean => {
    const n = items.length;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") setSlashAt((i) => (i + (e.key === "ArrowDown" ? 1 : n - 1)) % n);
    else if ((e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) || e.key === "Tab") choose(items[Math.min(slashAt, n - 1)]);
    else if (e.key === "Escape") setSlashShut(true);
    else return false;
    e.preventDefault();
    return true;
  };
  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (atOpen && chips && menuKey(e, chips, chooseChip)) return;
    if (slashOpen && commands && menuKey(e, commands, runCommand)) return;
    // Enter while an input method composes a word does not send
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing && e.keyCode !== 229) {
      e.preventDefault();
      void send();
    }
  };
  return (
    <div className={compact ? "composer compact" : "composer"}>
      {errors.length ? (
        <ul className="composer-errors" role="alert">
          {[...new Set(errors)].slice(-3).map((e) => (
            <li key={e}>{e}</li>
          ))}
          {onClearErrors ? (
            <button type="button" className="composer-errors-clear" aria-label="Скрыть" onClick={onClearErrors}>
              ×
            </button>
          ) : null}
        </ul>
      ) : null}
      {attachments}
      {pendingSkill ? (
        <div className="composer-skill" data-testid="pending-skill">
          <span className="badge">
            <span>Навык</span>: <span data-no-translate>{pendingSkill.name}</span>
          </span>
          {onDropSkill ? (
            <button type="button" className="btn small" aria-label="Убрать навык" onClick={onDropSkill}>
              ×
            </button>
          ) : null}
        </div>
      ) : null}
      {slashOpen && commands ? (
        <div className="slash-menu" role="listbox" aria-label="Команды" data-testid="slash-menu">
          <div className="model-group">Команды</div>
          {commands.map((c, i) => [
            c.skill && !commands[i - 1]?.skill ? (
              <div key="skills-heading" className="model-group">
                Навыки
              </div>
            ) : null,
            <button
              key={c.skill ? "skill:" + c.skill.id : c.name}
              type="button"
              role="option"
              aria-selected={i === Math.min(slashAt, commands.length - 1)}
              className={i === Math.min(slashAt, commands.length - 1) ? "model-row active" : "model-row"}
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => runCommand(c)}
            >
              <span data-no-translate>{c.name}</span>
              <span className="muted" data-no-translate={c.skill ? true : undefined}>
                {c.label}
              </span>
            </button>,
          ])}
        </div>
      ) : null}
      {atOpen && chips ? (
        <div className="slash-menu" role="listbox" aria-label="Контекст" data-testid="at-menu">
          <div className="model-group">Контекст</div>
          {chips.map((c, i) => (
            <button
              key={c.id}
              type="button"
              role="option"
              aria-selected={i === Math.min(slashAt, chips.length - 1)}
              className={i === Math.min(slashAt, chips.length - 1) ? "model-row active" : "model-row"}
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => chooseChip(c)}
            >
              <span data-no-translate>{c.token}</span>
              <span className="muted">{c.title}</span>
            </button>
          ))}
        </div>
      ) : null}
      <input
        ref={files}
        type="file"
        multiple
        hidden
        data-testid="slash-attach-input"
        onChange={(e) => {
          const chosen = Array.from(e.currentTarget.files ?? []);
          e.currentTarget.value = "";
          if (chosen.length) onPasteFiles?.(chosen);
        }}
      />
      <textarea
        ref={field}
        data-testid="composer-input"
        onPaste={(e) => {
          const files = Array.from(e.clipboardData?.files ?? []);
          if (files.length && onPasteFiles) {
            e.preventDefault();
            onPasteFiles(files);
          }
        }}
        placeholder={voice?.listening ? "Говорите..." : steering ? "Уточнить текущую задачу…" : compact ? "Спросить в боковом чате" : "Работайте вместе с Velquin..."}
        value={text}
        rows={2}
        onChange={(e) => {
          setText(e.target.value);
          setSlashShut(false);
          setSlashAt(0);
        }}
        onKeyDown={onKey}
      />
      <div className="composer-bar">
        {compact ? null : (
          <>
            <AccessPicker mode={mode} onMode={onMode} />
            {picker}
            {reasoning}
          </>
        )}
        <span className="spacer" />
        {voice ? <DictationButton dictation={voice} /> : null}
        {contextRing?.(text.length)}
        {steering ? (
          <button
            className="btn small primary"
            data-testid="composer-send"
            disabled={!ready || !!disabledReason}
            aria-busy={steeringBusy || undefined}
            title={disabledReason ?? undefined}
            onClick={() => void send()}
          >
            Отправить
          </button>
        ) : null}
        {streaming ? (
          <button className="btn small" data-testid="composer-stop" onClick={onStop}>
            Остановить
          </button>
        ) : (
          <button
            className="btn small primary"
            data-testid="composer-send"
            disabled={(!ready && !resume) || !!disabledReason}
            title={disabledReason ?? undefined}
            onClick={() => void send(true)}
          >
            {resume ? "Продолжить задачу" : "Отправить"}
          </button>
        )}
      </div>
    </div>
  );
}
