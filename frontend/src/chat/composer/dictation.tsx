// Dictation into the composer: the core's dictation worker inside the application, the page's
// speech recognition in a browser. Only final texts enter the field; partial ones are shown beside.
import { useCallback, useEffect, useRef, useState } from "react";
import { member } from "../../bridge/bridge";
import { hostAvailable, invokeCommand, listenEvent } from "../../platform/shellServices";
import { readText, writeText } from "../../storage/keys";

export const MIC_DEVICE_KEY = "velquin-desktop.mic-device";
export const MIC_PERMISSION_KEY = "velquin-desktop.mic-permission";
export const MIC_HOLD_KEY = "velquin-desktop.mic-hold";

export interface DictationEvent {
  type: "partial" | "final" | "status" | "error" | "devices" | string;
  text?: string;
  state?: string;
  message?: string;
}

/** One dictation session: started with a handler for its events, ended by the function it gives. */
export type DictationPort = (deviceId: string | null, on: (e: DictationEvent) => void) => Promise<() => void>;

/** The stored device in the form the core takes: none for the default, the id of a system device. */
export function nativeDevice(stored: string | null): string | null {
  if (!stored || stored === "default") return null;
  return stored.startsWith("native:") ? stored.slice("native:".length) || null : stored;
}

export const nativeDictation: DictationPort = async (deviceId, on) => {
  const unlisten = await listenEvent("dictation-event", (payload) => on((payload ?? {}) as DictationEvent));
  try {
    await invokeCommand("dictation_start", { deviceId });
  } catch (error) {
    await unlisten();
    throw error;
  }
  return () => {
    void invokeCommand("dictation_stop").catch(() => undefined);
    void unlisten();
  };
};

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

export const browserDictation: DictationPort = async (_deviceId, on) => {
  const Ctor = recognitionCtor();
  if (!Ctor) throw new Error("Диктовка недоступна");
  const r = new Ctor();
  r.lang = "ru-RU";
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
    const session = { ended: false };
    end.current = () => void (session.ended = true);
    port(nativeDevice(readText(MIC_DEVICE_KEY)), (e) => {
      if (session.ended) return;
      if (e.type === "partial") setPartial(e.text ?? "");
      else if (e.type === "final" && e.text?.trim()) {
        setPartial("");
        final.current(e.text.trim());
      } else if (e.type === "error") {
        if (e.state === "not-allowed") writeText(MIC_PERMISSION_KEY, "denied");
        setError(e.message || "Диктовка недоступна");
        stop();
      } else if (e.type === "status" && (e.state === "stopped" || e.state === "idle")) stop();
    }).then(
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
        setError(failure instanceof Error && failure.message ? failure.message : "Диктовка недоступна");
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

/** The composer's microphone button: a click toggles, or it listens while held. */
export function DictationButton({ dictation }: { dictation: Dictation }) {
  const label = dictation.listening ? "Остановить диктовку" : "Диктовка";
  const hold = dictation.hold
    ? { onPointerDown: dictation.start, onPointerUp: dictation.stop, onPointerLeave: () => dictation.listening && dictation.stop() }
    : { onClick: dictation.toggle };
  return (
    <span className="dictation">
      <button type="button" className={dictation.listening ? "btn small dictation-on" : "btn small"} aria-label={label} title={dictation.error ?? label} aria-pressed={dictation.listening} data-testid="dictation" {...hold}>
        🎤
      </button>
      {dictation.partial ? (
        <span className="muted small dictation-partial" data-no-translate>
          {dictation.partial}
        </span>
      ) : null}
      {dictation.error ? <span className="small dictation-error">{dictation.error}</span> : null}
    </span>
  );
}
