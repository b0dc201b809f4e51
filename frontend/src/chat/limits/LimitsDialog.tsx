import { useState } from "react";
import {
  checkSave, detailTime, formFromRecord, profileLimits, roubleAccounting, roubles,
  type Binding, type LimitsForm, type LimitsRecord, type RunAccounting, type Usage,
} from "./limits";
import "./limits.css";

export interface LimitsDialogProps {
  open: boolean;
  budget: LimitsRecord;
  /** The stopped run's usage when continuing it, else null for the limits of new tasks. */
  used: (Usage & { legacyRequests?: boolean; unconfirmedCost?: boolean }) | null;
  binding: Binding;
  onSave: (record: LimitsRecord) => Promise<void>;
  onClose: () => void;
}

const FIELDS: { key: keyof Omit<LimitsForm, "profile" | "spendRub">; label: string; note?: string }[] = [
  {
    key: "totalTokens",
    label: "Резерв токенов",
    note: "До отправки резервируем оценку входа и максимальный вывод. Неизвестное потребление удерживает резерв до сверки; оценка входа не гарантирует жёсткий предел токенов провайдера.",
  },
  { key: "modelRequests", label: "Лимит шагов модели", note: "Включает определение задачи, работу и проверку результата." },
  { key: "httpAttempts", label: "Лимит запросов с повторами" },
  { key: "minutes", label: "Время работы, минут", note: "Пауза, ожидание ответа на вопрос агента и закрытое приложение не расходуют время." },
];

/** Limits of new tasks of a chat, or of a stopped task that is to continue. */
export function LimitsDialog({ open, budget, used, binding, onSave, onClose }: LimitsDialogProps) {
  const [form, setForm] = useState<LimitsForm>(() => formFromRecord(budget));
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  if (!open) return null;
  const roubleOk = roubleAccounting(binding);
  const set = (patch: Partial<LimitsForm>) => setForm((f) => ({ ...f, ...patch, profile: "custom-v1" }));
  const pick = (profile: "normal-v2" | "long-v2") => setForm({ ...formFromRecord(profileLimits(profile, binding.provider)), spendRub: form.spendRub, profile });
  const save = async () => {
    const check = checkSave(form, binding, used);
    if (!check.ok) return setError(check.error);
    setSaving(true);
    setError(null);
    try {
      await onSave(check.record);
      onClose();
    } catch (e) {
      setError(e instanceof Error && e.message ? e.message : "Не удалось сохранить лимиты.");
    } finally {
      setSaving(false);
    }
  };
  return (
    <div className="limits-backdrop" role="dialog" aria-modal="true" aria-label="Лимиты задачи" data-testid="limits-dialog">
      <div className="limits-box">
        <h3>Лимиты задачи</h3>
        <p className="muted">
          {used ? "Продление сохраняет использованные запросы, время и расходы." : "Каждая новая задача получает конечные лимиты. Можно выбрать обычную или длительную работу."}
        </p>
        <div className="limits-row">
          <button type="button" className={form.profile === "normal-v2" ? "active" : ""} onClick={() => pick("normal-v2")}>Обычная задача</button>
          <button type="button" className={form.profile === "long-v2" ? "active" : ""} onClick={() => pick("long-v2")}>Длительная задача</button>
        </div>
        {used ? (
          <div className="limits-used muted">
            <div>{used.legacyRequests ? "Учтено обращений с резервом:" : "Уже использовано запросов:"} {used.legacyRequests ? "не менее " : ""}{used.modelRequests}</div>
            <div>Время работы: {detailTime(used.activeMs)}</div>
            <div>Подтверждено токенов: {used.confirmedTokens}</div>
            <div>Удерживается в резерве: {used.reservedTokens}</div>
            {used.unconfirmedCost ? <div>Есть запросы с неподтверждённой стоимостью.</div> : null}
            {used.knownCostRub !== undefined ? <div>{roubles(used.knownCostRub)}</div> : null}
          </div>
        ) : null}
        {FIELDS.map((f) => (
          <label key={f.key} className="limits-field">
            <span>{f.label}</span>
            <input inputMode="numeric" value={form[f.key]} onChange={(e) => set({ [f.key]: e.currentTarget.value })} />
            {f.note ? <small className="muted">{f.note}</small> : null}
          </label>
        ))}
        {roubleOk ? (
          <label className="limits-field">
            <span>Лимит расходов, ₽</span>
            <input inputMode="decimal" placeholder="Без лимита" value={form.spendRub} onChange={(e) => set({ spendRub: e.currentTarget.value })} />
            <small className="muted">По подтверждённой стоимости Duvod. Неизвестный расход и текущий запрос могут превысить лимит.</small>
          </label>
        ) : form.spendRub ? (
          <div className="limits-field">
            <small className="error-text">Для выбранного подключения рублёвый учёт недоступен. Уберите сохранённый лимит расходов.</small>
            <button type="button" onClick={() => set({ spendRub: "" })}>Убрать лимит расходов</button>
          </div>
        ) : null}
        {binding.provider === "timeweb" ? (
          <small className="muted">
            Timeweb не сообщает подтверждённую стоимость в рублях в этом учёте. Задайте лимит ключа AI Gateway в панели провайдера; период — 24 часа от первого расхода.
          </small>
        ) : null}
        <p className="muted">При достижении лимита задача сохраняется на паузе. Принятое инструментом действие сначала вернёт результат.</p>
        {error ? <div className="error-text" role="alert">{error}</div> : null}
        <div className="limits-row end">
          <button type="button" onClick={onClose}>Отмена</button>
          <button type="button" className="primary" disabled={saving} onClick={() => void save()}>
            {used ? "Продолжить задачу" : "Сохранить"}
          </button>
        </div>
      </div>
    </div>
  );
}

const LIVE: Record<string, string> = {
  waiting: "Ожидает первый ответ модели",
  reasoning: "Модель передаёт рассуждения",
  tools: "Модель формирует вызов инструмента",
  text: "Модель передаёт ответ",
};

/** The rows of "Подробности работы": what a run used against its limits. */
export function detailRows(run: RunAccounting): [string, string][] {
  const rows: [string, string][] = [
    [run.legacy ? "Учтено обращений с резервом" : "Запросы к модели", `${run.modelRequests} / ${run.limits.modelRequests}`],
  ];
  if (run.phases) rows.push(["Определение задачи / работа / проверка", `${run.phases.contract} / ${run.phases.work} / ${run.phases.review}`]);
  rows.push(["Лимит запросов с повторами", `${run.httpAttempts} / ${run.limits.httpAttempts}`]);
  rows.push(["Время работы", `${detailTime(run.activeMs)} / ${detailTime(run.limits.activeMs)}`]);
  if (run.modelMs !== undefined) rows.push(["Ожидание и получение ответов модели", detailTime(run.modelMs)]);
  if (run.firstAnswerMs !== undefined) rows.push(["Первый ответ на последний запрос", run.firstAnswerMs === null ? "Ещё не получен" : detailTime(run.firstAnswerMs)]);
  rows.push(["Подтверждено токенов", String(run.confirmedTokens)]);
  if (run.reservedTokens) rows.push(["Резерв токенов до сверки", String(run.reservedTokens)]);
  if (run.knownCostRub !== undefined)
    rows.push([run.costComplete ? "Стоимость по данным провайдера" : "Известная часть стоимости", roubles(run.knownCostRub)]);
  if (run.limits.spendRub !== undefined) rows.push(["Лимит расходов", roubles(run.limits.spendRub)]);
  return rows;
}

/** "Подробности работы": what a run used against its limits. */
export function RunDetails({ run, open, onOpen }: { run: RunAccounting; open?: boolean; onOpen?: () => void }) {
  return (
    <details className="run-details" data-testid="run-details" open={open} onToggle={(e) => e.currentTarget.open && onOpen?.()}>
      <summary>Подробности работы</summary>
      {run.liveChannel ? <div className="muted">{LIVE[run.liveChannel]}</div> : null}
      <table>
        <tbody>
          {detailRows(run).map(([k, v]) => (
            <tr key={k}>
              <th>{k}</th>
              <td data-no-translate>{v}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <p className="muted">Показаны только токены, сообщённые провайдером; это не стоимость задачи и не размер контекста.</p>
      {run.knownCostRub !== undefined && !run.costComplete ? <p className="muted">Полная стоимость пока неизвестна.</p> : null}
      {run.legacy ? <p className="muted">В старых записях сохранены только шаги модели; повторы до обновления не восстановлены.</p> : null}
      {run.limits.spendRub !== undefined ? (
        <p className="muted">Порог проверяется до следующего HTTP. Неполные данные и стоимость текущего запроса не гарантируют жёсткий предел расходов у провайдера.</p>
      ) : null}
    </details>
  );
}
