import { useState } from "react";
import "./attachments.css";

export interface VisionModelChoice {
  id: string;
  name: string;
}

export interface ImageDialogProps {
  modelName: string;
  visionModels: VisionModelChoice[];
  onSwitch: (modelId: string) => void;
  onDescribe: (text: string) => void;
  onCancel: () => void;
}

/** "Как обработать изображения?": the current model cannot see, so the user picks what it gets instead. */
export function ImageDialog({ modelName, visionModels, onSwitch, onDescribe, onCancel }: ImageDialogProps) {
  const [text, setText] = useState("");
  return (
    <div className="image-dialog-backdrop" role="dialog" aria-modal="true" aria-label="Как обработать изображения?" data-testid="image-dialog">
      <div className="image-dialog">
        <h3>Как обработать изображения?</h3>
        <p className="muted">{`У модели «${modelName}» обработка изображений недоступна или не подтверждена.`}</p>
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
          <button type="button" onClick={onCancel}>Отмена</button>
          <button type="button" className="primary" disabled={!text.trim()} onClick={() => onDescribe(text.trim())}>
            Передать только описание
          </button>
        </div>
      </div>
    </div>
  );
}
