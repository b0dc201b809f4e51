import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { atMatches, slashMatches, type ContextChoice, type SlashCommand } from "../session/chatActions";
import { dropTypedAt } from "./attachments";
import { orbSignal } from "../../orb/orbSignal";
import { DictationButton, useDictation, type DictationPort } from "./dictation";
import { AccessPicker } from "./pickers";
import type { AccessMode } from "../approvals/policy";
import { optionByKey } from "../messages/questions";
import { POPUP_LAYER } from "../../shell/modalLayer";
import { composerDrafts } from "./drafts";
import { sameFields, usePicked, type ShownSource } from "../session/useShown";
import type { SessionState } from "../session/sessionTypes";

export { AccessPicker, ACCESS_LABELS, ModelPicker, ReasoningPicker } from "./pickers";

// the continue word the kernel run reads as "go on where you stopped"
const CONTINUE_TEXT = "Продолжить";

// Whether the chat's live run takes a steer, and whether one is on its way, change close to the
// moment a turn's model request leaves: the composer alone hears of them, not the screen around it.
const steerOf = (s: SessionState | null) => ({ canSteer: !!s?.canSteer, steeringBusy: !!s?.steeringBusy });
const noChange = () => () => {};
const noChat = () => null;
function useSteer(chat: ShownSource | undefined) {
  return usePicked(chat?.subscribeShown ?? noChange, chat?.shownState ?? noChat, steerOf, sameFields);
}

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
  onPasteText,
  sentElsewhere,
  canSteer = false,
  steeringBusy = false,
  steerChat,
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
  questionOptions = 0,
  onQuestionOption,
  figure,
}: {
  /** The assistant figure, drawn at the composer's edge. */
  figure?: React.ReactNode;
  /** The options of the agent's waiting question: a number key of the empty field picks one. */
  questionOptions?: number;
  onQuestionOption?: (index: number) => void;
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
  /** The chat whose live run's `canSteer` and `steeringBusy` the composer reads on its own, beside the two props. */
  steerChat?: ShownSource;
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
  /** A pasted text the chat takes in its own way (as a file, or refused); true when the field should not get it. */
  onPasteText?: (text: string) => boolean;
  /** A text sent on the composer's behalf (after the image dialog): the field drops it once sent. */
  sentElsewhere?: { text: string; n: number } | null;
}) {
  // each chat keeps its own unsent text (a send or an emptied field drops it), written once the typing pauses
  const [text, setRaw] = useState(() => composerDrafts.read(draftKey));
  const shownKey = useRef(draftKey);
  const [draftLost, setDraftLost] = useState(false);
  const setText = useCallback((next: string | ((now: string) => string)) => {
    orbSignal("typing");
    setRaw((now) => (typeof next === "function" ? next(now) : next));
  }, []);
  useEffect(() => {
    if (shownKey.current === draftKey) return;
    shownKey.current = draftKey;
    setRaw(composerDrafts.read(draftKey));
    setDraftLost(false);
  }, [draftKey]);
  const typed = useRef(false);
  useEffect(() => {
    // the text shown when a chat opens is its draft already
    if (!typed.current) {
      typed.current = true;
      return;
    }
    if (shownKey.current) composerDrafts.change(shownKey.current, text);
  }, [text]);
  useEffect(() => composerDrafts.listen((key, kept) => key === shownKey.current && setDraftLost(!kept)), []);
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
  const live = useSteer(steerChat);
  const busy = steeringBusy || live.steeringBusy;
  const steering = streaming && (canSteer || live.canSteer);
  // a steer is text only; the send path says so when files wait in the draft
  const ready = steering ? !!text.trim() && !busy : !!text.trim() || hasAttachments;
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
    const option = !text && onQuestionOption && !e.ctrlKey && !e.metaKey && !e.altKey ? optionByKey(e.key, questionOptions) : null;
    if (option !== null) {
      e.preventDefault();
      onQuestionOption!(option);
      return;
    }
    // Enter while an input method composes a word does not send
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing && e.keyCode !== 229) {
      e.preventDefault();
      void send();
    }
  };
  return (
    <div className={compact ? "composer compact" : "composer"}>
      {figure}
      {draftLost ? (
        <div className="composer-errors" role="alert" data-testid="draft-not-kept">
          Черновик не сохранён: хранилище страницы заполнено. Текст пропадёт при перезагрузке — отправьте его или скопируйте.
        </div>
      ) : null}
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
        <div className="slash-menu" role="listbox" aria-label="Команды" {...POPUP_LAYER} data-testid="slash-menu">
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
        <div className="slash-menu" role="listbox" aria-label="Контекст" {...POPUP_LAYER} data-testid="at-menu">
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
            return;
          }
          const pasted = e.clipboardData?.getData("text/plain") ?? "";
          if (onPasteText?.(pasted)) e.preventDefault();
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
        {/* Send keeps its place at the end when a run goes live and Stop comes in beside it: a click
            meant for Send never lands on Stop */}
        {streaming ? (
          <button className="btn small" data-testid="composer-stop" onClick={onStop}>
            Остановить
          </button>
        ) : null}
        {steering ? (
          <button
            className="btn small primary"
            data-testid="composer-send"
            disabled={!ready || !!disabledReason}
            aria-busy={busy || undefined}
            title={disabledReason ?? undefined}
            onClick={() => void send()}
          >
            Отправить
          </button>
        ) : streaming ? null : (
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
