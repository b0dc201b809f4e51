// Dictation into the composer: the core's dictation worker inside the application, the page's
// speech recognition in a browser. Only final texts enter the field; partial ones are shown beside.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { member } from "../../bridge/bridge";
import { hostAvailable, invokeCommand, listenEvent } from "../../platform/shellServices";
import { readText, writeText } from "../../storage/keys";
import { displayLocale } from "../../i18n/translate";
import { Icon } from "../../icons/icons";
import { POPUP_LAYER } from "../../shell/modalLayer";

export const MIC_DEVICE_KEY = "velquin-desktop.mic-device";
export const MIC_PERMISSION_KEY = "velquin-desktop.mic-permission";
export const MIC_HOLD_KEY = "velquin-desktop.mic-hold";

export interface DictationEvent {
  type: "partial" | "final" | "status" | "error" | "devices" | string;
  text?: string;
  state?: string;
  message?: string;
  devices?: Array<{ deviceId: string; label: string }>;
}

/** One dictation session: started with a handler for its events, ended by the function it gives.
 * After the end the port still hands over the phrase being spoken, as a final text, then stops. */
export type DictationPort = (
  deviceId: string | null,
  on: (e: DictationEvent) => void,
  language?: string,
) => Promise<() => void>;

/** The stored device in the form the core takes: none for the default, the id of a system device. */
export function nativeDevice(stored: string | null): string | null {
  if (!stored || stored === "default") return null;
  return stored.startsWith("native:") ? stored.slice("native:".length) || null : stored;
}

const ERROR_TEXTS: Record<string, string> = {
  language_pack_missing: "Для языка интерфейса не установлена модель распознавания речи",
  recognizer_unavailable: "Распознавание речи недоступно",
  audio_quality_failure: "Слишком тихо или шумно: речь не распознана",
  speech_network_failure: "Нет связи со службой распознавания речи",
  microphone_unavailable: "Микрофон недоступен",
  speech_privacy_disabled: "Распознавание речи выключено в настройках системы",
  microphone_not_authorized: "Нет доступа к микрофону",
};

/** The text the composer shows for a dictation error code of the core. */
export function dictationErrorText(message: string | undefined): string {
  if (!message) return "Диктовка недоступна";
  if (ERROR_TEXTS[message]) return ERROR_TEXTS[message];
  // the system's own reason is in the dictation log
  if (message.startsWith("audio_start_failed")) return "Не удалось включить микрофон";
  return message;
}

// How long a stopped session may still take to hand over its last phrase.
const LAST_PHRASE_MS = 5000;

export const nativeDictation: DictationPort = async (deviceId, on, language) => {
  let ending: ReturnType<typeof setTimeout> | null = null;
  let unlisten: (() => unknown) | null = null;
  const finish = () => {
    if (ending) clearTimeout(ending);
    void unlisten?.();
    unlisten = null;
  };
  // The core's worker answers commands in order: what comes before this start's "starting" is an
  // earlier session's (its late "stopped" or last phrase), which must not end or fill this one.
  let begun = false;
  unlisten = await listenEvent("dictation-event", (payload) => {
    const e = (payload ?? {}) as DictationEvent;
    if (!begun) {
      if (!(e.type === "status" && e.state === "starting")) return;
      begun = true;
    }
    on(e);
    if (ending && e.type === "status" && e.state === "stopped") finish();
  });
  try {
    await invokeCommand("dictation_start", { deviceId, language: language ?? null });
  } catch (error) {
    finish();
    throw error;
  }
  return () => {
    if (ending) return;
    ending = setTimeout(finish, LAST_PHRASE_MS);
    void invokeCommand("dictation_stop").catch(() => finish());
  };
};

/** Asks the core for its microphone; the answer comes as a "devices" event. */
export async function nativeDevices(): Promise<Array<{ deviceId: string; label: string }>> {
  return new Promise((resolve) => {
    let off: (() => unknown) | null = null;
    const timer = setTimeout(() => done([]), LAST_PHRASE_MS);
    const done = (list: Array<{ deviceId: string; label: string }>) => {
      clearTimeout(timer);
      void off?.();
      resolve(list);
    };
    void listenEvent("dictation-event", (payload) => {
      const e = (payload ?? {}) as DictationEvent;
      if (e.type === "devices") done(Array.isArray(e.devices) ? e.devices : []);
    }).then((unlisten) => {
      off = unlisten;
      return invokeCommand("dictation_devices").catch(() => done([]));
    });
  });
}

interface Recognition {
  lang: string;
  continuous: boolean;
  interimResults: boolean;
  onresult: ((e: { resultIndex: number; results: ArrayLike<ArrayLike<{ transcript: string }> & { isFinal: boolean }> }) => void) | null;
  onerror: ((e: { error?: string }) => void) | null;
  onend: (() => void) | null;
  start(): void;
  stop(): void;
}

type RecognitionCtor = new () => Recognition;
const recognitionCtor = (): RecognitionCtor | null => {
  const w = globalThis as unknown as { SpeechRecognition?: RecognitionCtor; webkitSpeechRecognition?: RecognitionCtor };
  return w.SpeechRecognition ?? w.webkitSpeechRecognition ?? null;
};

export const browserDictation: DictationPort = async (_deviceId, on, language) => {
  const Ctor = recognitionCtor();
  if (!Ctor) throw new Error("Диктовка недоступна");
  const r = new Ctor();
  r.lang = language ?? "ru-RU";
  r.continuous = true;
  r.interimResults = true;
  r.onresult = (e) => {
    for (let i = e.resultIndex; i < e.results.length; i++) {
      const result = e.results[i];
      on({ type: result.isFinal ? "final" : "partial", text: result[0]?.transcript ?? "" });
    }
  };
  r.onerror = (e) => on({ type: "error", message: e.error === "not-allowed" ? "Нет доступа к микрофону" : "Диктовка недоступна", state: e.error });
  r.onend = () => on({ type: "status", state: "stopped" });
  r.start();
  return () => r.stop();
};

export function dictationPort(): DictationPort | null {
  if (hostAvailable()) return nativeDictation;
  return recognitionCtor() ? browserDictation : null;
}

export interface Dictation {
  listening: boolean;
  partial: string;
  error: string | null;
  hold: boolean;
  start: () => void;
  stop: () => void;
  toggle: () => void;
}

/** Dictation for one composer: `onFinal` receives each final text. */
export function useDictation(port: DictationPort | null, onFinal: (text: string) => void): Dictation | null {
  const [listening, setListening] = useState(false);
  const [partial, setPartial] = useState("");
  const [error, setError] = useState<string | null>(null);
  const end = useRef<(() => void) | null>(null);
  const final = useRef(onFinal);
  final.current = onFinal;

  const stop = useCallback(() => {
    end.current?.();
    end.current = null;
    setListening(false);
    setPartial("");
  }, []);

  const start = useCallback(() => {
    if (!port || end.current) return;
    setError(null);
    setListening(true);
    // After a stop only the last phrase's final text is still taken.
    const session = { ended: false };
    end.current = () => void (session.ended = true);
    port(
      nativeDevice(readText(MIC_DEVICE_KEY)),
      (e) => {
        if (e.type === "final" && e.text?.trim()) {
          if (!session.ended) setPartial("");
          final.current(e.text.trim());
          return;
        }
        if (session.ended) return;
        if (e.type === "partial") setPartial(e.text ?? "");
        else if (e.type === "error") {
          if (e.state === "not-allowed" || e.message === "microphone_not_authorized") writeText(MIC_PERMISSION_KEY, "denied");
          setError(dictationErrorText(e.message));
          stop();
        } else if (e.type === "status" && (e.state === "stopped" || e.state === "idle")) stop();
      },
      displayLocale(),
    ).then(
      (finish) => {
        if (session.ended) return finish();
        writeText(MIC_PERMISSION_KEY, "granted");
        end.current = () => {
          session.ended = true;
          finish();
        };
      },
      (failure) => {
        session.ended = true;
        end.current = null;
        setListening(false);
        setError(failure instanceof Error && failure.message ? dictationErrorText(failure.message) : "Диктовка недоступна");
      },
    );
  }, [port, stop]);

  const toggle = useCallback(() => (end.current ? stop() : start()), [start, stop]);

  // the global voice shortcut starts and stops it
  useEffect(() => {
    const on = member("onVoiceShortcut");
    if (!port || !on) return;
    const off = on(() => toggle());
    return () => {
      if (typeof off === "function") off();
    };
  }, [port, toggle]);

  useEffect(() => stop, [stop]);
  if (!port) return null;
  return { listening, partial, error, hold: readText(MIC_HOLD_KEY) === "1", start, stop, toggle };
}

export interface MicrophoneChoice {
  value: string;
  label: string;
}

/** The microphones to choose from: the system's default device inside the application, the
 * page's audio inputs in a browser; "default" always leads. */
export async function microphoneChoices(): Promise<MicrophoneChoice[]> {
  const choices: MicrophoneChoice[] = [{ value: "default", label: "Микрофон по умолчанию" }];
  try {
    if (hostAvailable()) {
      for (const d of await nativeDevices()) choices.push({ value: `native:${d.deviceId}`, label: d.label || d.deviceId });
    } else {
      const inputs = (await navigator.mediaDevices?.enumerateDevices?.()) ?? [];
      for (const d of inputs)
        if (d.kind === "audioinput" && d.deviceId && d.deviceId !== "default") choices.push({ value: d.deviceId, label: d.label || d.deviceId });
    }
  } catch {
    // the default stays
  }
  return choices;
}

function DictationMenu({ onClose }: { onClose: () => void }) {
  const [choices, setChoices] = useState<MicrophoneChoice[]>([{ value: "default", label: "Микрофон по умолчанию" }]);
  const [device, setDevice] = useState(readText(MIC_DEVICE_KEY) ?? "default");
  const [hold, setHold] = useState(readText(MIC_HOLD_KEY) === "1");
  useEffect(() => {
    let live = true;
    void microphoneChoices().then((c) => live && setChoices(c));
    return () => {
      live = false;
    };
  }, []);
  return (
    <div className="popover dictation-menu" role="menu" {...POPUP_LAYER} data-testid="dictation-options" onMouseLeave={onClose}>
      <div className="muted small">Микрофон</div>
      {choices.map((c) => (
        <label key={c.value} className="menu-item">
          <input
            type="radio"
            name="dictation-device"
            checked={device === c.value}
            onChange={() => {
              writeText(MIC_DEVICE_KEY, c.value);
              setDevice(c.value);
            }}
          />
          <span data-no-translate={c.value !== "default" || undefined}>{c.label}</span>
        </label>
      ))}
      <label className="menu-item">
        <input
          type="checkbox"
          checked={hold}
          onChange={(e) => {
            writeText(MIC_HOLD_KEY, e.currentTarget.checked ? "1" : "0");
            setHold(e.currentTarget.checked);
          }}
        />
        <span>Говорить, пока кнопка нажата</span>
      </label>
    </div>
  );
}

const HOLD_KEYS = new Set([" ", "Enter"]);

/** The composer's microphone button: a click toggles, or it listens while held. */
export function DictationButton({ dictation }: { dictation: Dictation }) {
  const [menu, setMenu] = useState(false);
  const label = dictation.listening ? "Остановить диктовку" : "Диктовка";
  // Held down, by pointer or by Space or Enter on the focused button, it listens until let go.
  const hold = dictation.hold
    ? {
        onPointerDown: dictation.start,
        onPointerUp: dictation.stop,
        onPointerLeave: () => dictation.listening && dictation.stop(),
        onKeyDown: (e: ReactKeyboardEvent) => {
          if (!HOLD_KEYS.has(e.key)) return;
          e.preventDefault();
          if (!e.repeat) dictation.start();
        },
        onKeyUp: (e: ReactKeyboardEvent) => {
          if (!HOLD_KEYS.has(e.key)) return;
          e.preventDefault();
          dictation.stop();
        },
      }
    : { onClick: dictation.toggle };
  return (
    <span className="dictation">
      <button type="button" className={dictation.listening ? "btn small dictation-on" : "btn small"} aria-label={label} title={dictation.error ?? label} aria-pressed={dictation.listening} data-testid="dictation" {...hold}>
        <Icon name="mic" size={16} />
      </button>
      <button type="button" className="btn small" aria-label="Настройки диктовки" title="Настройки диктовки" data-testid="dictation-menu" onClick={() => setMenu((m) => !m)}>
        ▾
      </button>
      {menu ? <DictationMenu onClose={() => setMenu(false)} /> : null}
      {dictation.partial ? (
        <span className="muted small dictation-partial" data-no-translate>
          {dictation.partial}
        </span>
      ) : null}
      {dictation.error ? <span className="small dictation-error">{dictation.error}</span> : null}
    </span>
  );
}
