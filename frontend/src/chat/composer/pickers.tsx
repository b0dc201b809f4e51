// The composer's pickers: reasoning effort, access mode and model.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { LEVEL_LABELS, reasoningLabel, type Level, type ReasoningControl } from "./reasoning";
import { ACCESS_MODES, type AccessMode } from "../approvals/policy";
import { PROVIDER_LABELS, type ModelEntry } from "../../model/modelList";
import { PICKER_KEYS, pickerHits, pickerLayout, pickerNames } from "./modelPicker";
import { POPUP_LAYER } from "../../shell/modalLayer";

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
        <div className="model-menu" role="listbox" tabIndex={-1} onKeyDown={onKeys} ref={menu} {...POPUP_LAYER}>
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
      <button className="btn small" data-testid="access-picker" aria-label={"Доступ: " + ACCESS_LABELS[mode].label} aria-expanded={open} title={ACCESS_LABELS[mode].text} onClick={() => setOpen((v) => !v)}>
        {ACCESS_LABELS[mode].label}
      </button>
      {open ? (
        <div
          className="model-menu"
          role="listbox"
          {...POPUP_LAYER}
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

