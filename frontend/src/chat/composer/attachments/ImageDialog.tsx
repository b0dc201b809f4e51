import { useState } from "react";
import { DEFAULT_ANALYSIS, type AnalysisSettings, type DescriptionContext, type ThinkingSetting } from "../../../attachments/localVision";
import "./attachments.css";

export interface VisionModelChoice {
  id: string;
  name: string;
}

export interface ImageDialogProps {
  modelName: string;
  /** Models that see images, to switch the whole answer to. */
  visionModels: VisionModelChoice[];
  /** Confirmed local vision models; null while they are being checked. */
  localModels: VisionModelChoice[] | null;
  onSwitch: (modelId: string) => void;
  onDescribe: (text: string) => void;
  onAnalyse: (modelId: string, settings: AnalysisSettings, signal: AbortSignal) => Promise<DescriptionContext>;
  onPassDescription: (description: DescriptionContext) => void;
  onCancel: () => void;
}

const THINKING: [ThinkingSetting, string][] = [
  ["auto", "Авто"],
  ["default", "Как у модели"],
  ["off", "Выключено"],
  ["on", "Включено"],
];

/** "Как обработать изображения?": the current model cannot see, so the user picks what it gets instead. */
export function ImageDialog({ modelName, visionModels, localModels, onSwitch, onDescribe, onAnalyse, onPassDescription, onCancel }: ImageDialogProps) {
  const [text, setText] = useState("");
  const [localId, setLocalId] = useState("");
  const [thinking, setThinking] = useState<ThinkingSetting>(DEFAULT_ANALYSIS.thinking);
  const [outputTokens, setOutputTokens] = useState(String(DEFAULT_ANALYSIS.outputTokens));
  const [seconds, setSeconds] = useState(String(DEFAULT_ANALYSIS.seconds));
  const [running, setRunning] = useState<AbortController | null>(null);
  const [result, setResult] = useState<DescriptionContext | null>(null);
  const [error, setError] = useState<string | null>(null);
  const chosen = localId || localModels?.[0]?.id || "";

  const analyse = async () => {
    const abort = new AbortController();
    setRunning(abort);
    setError(null);
    setResult(null);
    try {
      setResult(await onAnalyse(chosen, { thinking, outputTokens: Number(outputTokens), seconds: Number(seconds) }, abort.signal));
    } catch (e) {
      if (!abort.signal.aborted) setError(e instanceof Error ? e.message : String(e));
    } finally {
      setRunning(null);
    }
  };
  const cancel = () => {
    running?.abort();
    onCancel();
  };

  return (
    <div className="image-dialog-backdrop" role="dialog" aria-modal="true" aria-label="Как обработать изображения?" data-testid="image-dialog">
      <div className="image-dialog">
        <h3>Как обработать изображения?</h3>
        <p className="muted">{`У модели «${modelName}» обработка изображений недоступна или не подтверждена.`}</p>
        <section className="image-dialog-local" data-testid="image-dialog-local">
          {localModels === null ? (
            <small className="muted">Проверяем локальные VLM…</small>
          ) : localModels.length ? (
            <>
              <label>
                <span>Локальная VLM</span>
                <select value={chosen} onChange={(e) => setLocalId(e.currentTarget.value)} data-no-translate data-testid="image-dialog-local-model">
                  {localModels.map((m) => (
                    <option key={m.id} value={m.id}>
                      {m.name}
                    </option>
                  ))}
                </select>
              </label>
              <div className="image-dialog-settings">
                <label>
                  <span>Рассуждение</span>
                  <select value={thinking} onChange={(e) => setThinking(e.currentTarget.value as ThinkingSetting)}>
                    {THINKING.map(([value, label]) => (
                      <option key={value} value={value}>
                        {label}
                      </option>
                    ))}
                  </select>
                </label>
                <label>
                  <span>Лимит ответа, токенов</span>
                  <input type="number" min={256} max={4096} value={outputTokens} onChange={(e) => setOutputTokens(e.currentTarget.value)} />
                </label>
                <label>
                  <span>Время, секунд</span>
                  <input type="number" min={1} max={300} value={seconds} onChange={(e) => setSeconds(e.currentTarget.value)} />
                </label>
              </div>
              <button type="button" disabled={!!running || !chosen} onClick={() => void analyse()}>
                Разрешить локальный анализ
              </button>
              {running ? <small className="muted">Локальная VLM анализирует изображения…</small> : null}
              {error ? (
                <small className="image-dialog-error" role="alert">
                  {error}
                </small>
              ) : null}
              {result ? (
                <>
                  <textarea className="image-dialog-result" readOnly rows={6} value={result.text} data-no-translate data-testid="image-description" />
                  <button type="button" className="primary" onClick={() => onPassDescription(result)}>
                    Передать это описание текущей модели
                  </button>
                </>
              ) : null}
            </>
          ) : (
            <small className="muted">Локальные VLM не найдены.</small>
          )}
        </section>
        {visionModels.length ? (
          <div className="image-dialog-models">
            {visionModels.map((m) => (
              <button key={m.id} type="button" onClick={() => onSwitch(m.id)} data-no-translate>
                {m.name}
              </button>
            ))}
            <small className="muted">Переключить весь ответ на VLM</small>
          </div>
        ) : null}
        <label className="image-dialog-text">
          <span>Или опишите важные детали вручную</span>
          <textarea value={text} rows={4} onChange={(e) => setText(e.currentTarget.value)} />
        </label>
        <div className="image-dialog-row">
          <button type="button" onClick={cancel}>Отмена</button>
          <button type="button" className="primary" disabled={!text.trim()} onClick={() => onDescribe(text.trim())}>
            Передать только описание
          </button>
        </div>
      </div>
    </div>
  );
}
