import { useState } from "react";
import { errorText, member } from "../../bridge/bridge";
import { roubleAccounting } from "./limits";
import {
  attemptsOf, checkImport, historyTokenKey, importTemplate, matchRecords, profileOf, IMPORT_MAX_CHARS,
  type HistoryRecord, type MatchSummary,
} from "./reconcile";

/** The kernel's commands for one run, its scope bound in. */
export type KernelCommand = (command: string, fields: Record<string, unknown>) => Promise<unknown>;

type Rec = Record<string, unknown>;
const rec = (v: unknown): Rec | null => (v && typeof v === "object" && !Array.isArray(v) ? (v as Rec) : null);

export const RECONCILE_FAILED = "Не удалось выполнить сверку. Проверьте формат метаданных или подключение MCP.";
export const RECONCILE_DONE = "Сверка метаданных завершена. Неизвестный расход остаётся неизвестным.";

/** The run's binding as the kernel recorded it, for the Duvod check and the batch's profile. */
function bindingOf(run: unknown): Rec | null {
  return rec(rec(rec(run)?.request)?.binding);
}

/** "Сверка истории Duvod": only for a run of a Duvod connection at its public address. */
export function ReconcilePanel({ runId, run, kernel }: { runId: string; run: unknown; kernel: KernelCommand }) {
  const binding = bindingOf(run);
  const scope = rec(rec(run)?.scope);
  const [token, setToken] = useState("");
  const [note, setNote] = useState<string | null>(null);
  const [json, setJson] = useState("");
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<{ ok: boolean; text: string } | null>(null);
  const [saved, setSaved] = useState<{ summary: MatchSummary; reads: number } | null>(null);
  if (!binding || !roubleAccounting({ provider: String(binding.provider ?? ""), baseUrl: binding.baseUrl as string | undefined, modelSourceUrl: binding.modelSourceUrl as string | undefined })) return null;
  const profile = profileOf(binding);
  const address = String(binding.modelSourceUrl || binding.baseUrl || "");
  const key = historyTokenKey(String(scope?.accountId ?? ""), String(scope?.workspaceId ?? ""), address);

  const act = async (work: () => Promise<void>) => {
    setBusy(true);
    setOutcome(null);
    try {
      await work();
    } catch (error) {
      setOutcome({ ok: false, text: `${RECONCILE_FAILED} ${errorText(error)}` });
    } finally {
      setBusy(false);
    }
  };
  const attempts = async () => attemptsOf(await kernel("Attempts", { runId, offset: 0, limit: 128 }));
  const saveToken = async () => {
    await member("setSecret")!(key, token.trim());
    setToken("");
    setNote("Токен сохранён в защищённом хранилище.");
  };
  const dropToken = async () => {
    await member("deleteSecret")!(key);
    setNote("Токен удалён.");
  };
  const importBatch = () =>
    act(async () => {
      const check = checkImport(json, profile);
      if (!check.ok) throw new Error(check.error);
      await kernel("ReconcileHistory", { runId, reconciliationId: `import:${crypto.randomUUID()}`, batch: check.batch });
      await kernel("Snapshot", { runId });
      setOutcome({ ok: true, text: `Метаданные импортированы. ${RECONCILE_DONE}` });
    });
  const showSaved = () =>
    act(async () => {
      const r = rec(await kernel("Reconciliations", { runId }));
      const records = (rec(rec(r?.last)?.batch)?.records ?? []) as HistoryRecord[];
      setSaved({ summary: matchRecords(Array.isArray(records) ? records : [], await attempts()), reads: Number(r?.readOperations ?? 0) });
    });

  return (
    <details className="reconcile" data-testid="reconcile">
      <summary>Сверка истории Duvod</summary>
      <p className="muted">Только по вашему действию: метаданные без промптов через beta MCP. Совпадение требует точного ID и профиля; время и модель сами по себе недостаточны.</p>
      <label className="limits-field">
        <span>MCP-токен Duvod</span>
        <input type="password" autoComplete="off" value={token} onChange={(e) => setToken(e.currentTarget.value)} />
      </label>
      <div className="limits-row">
        <button type="button" disabled={!token.trim() || !member("setSecret")} onClick={() => void saveToken().catch((e) => setNote(errorText(e)))}>
          Сохранить токен
        </button>
        <button type="button" disabled={!member("deleteSecret")} onClick={() => void dropToken().catch((e) => setNote(errorText(e)))}>
          Удалить токен
        </button>
        <button type="button" disabled={busy} onClick={() => setOutcome({ ok: false, text: "not_built: the address of the Duvod history MCP server is not known to this build" })}>
          Сверить через MCP
        </button>
      </div>
      {note ? <div className="muted" role="status">{note}</div> : null}
      <details>
        <summary>Импорт метаданных</summary>
        <p className="muted">
          Публичная документация не гарантирует схему history. Если ответ MCP не поддержан, заполните локальный шаблон точными ID, валютой RUB и подтверждёнными числовыми полями. Суммы не оцениваются.
        </p>
        <button type="button" disabled={busy} onClick={() => void act(async () => setJson(importTemplate(profile, await attempts())))}>
          Подготовить шаблон
        </button>
        <label className="limits-field">
          <span>JSON метаданных</span>
          <textarea rows={6} maxLength={IMPORT_MAX_CHARS} value={json} onChange={(e) => setJson(e.currentTarget.value)} data-no-translate data-testid="reconcile-json" />
        </label>
        <button type="button" disabled={busy || !json.trim()} onClick={() => void importBatch()}>
          Сверить импорт
        </button>
      </details>
      <button type="button" disabled={busy} onClick={() => void showSaved()}>
        Показать сохранённую сверку
      </button>
      {outcome ? (
        <div className={outcome.ok ? "muted" : "error-text"} role={outcome.ok ? "status" : "alert"}>
          {outcome.text}
        </div>
      ) : null}
      {saved ? <SavedReconciliation {...saved} /> : null}
    </details>
  );
}

function SavedReconciliation({ summary, reads }: { summary: MatchSummary; reads: number }) {
  return (
    <div className="reconcile-saved" data-testid="reconcile-saved">
      <div>
        <span>Совпало:</span> {summary.matched} · <span>Неоднозначно:</span> {summary.ambiguous} · <span>Не найдено:</span> {summary.missing} ·{" "}
        <span>Стоимость неизвестна:</span> {summary.costUnknown}
      </div>
      <div>
        <span>Операций чтения MCP:</span> {reads}
      </div>
      <p className="muted">Это отдельные RPC, не HTTP модели; подключение может отправить дополнительные служебные HTTP.</p>
      {summary.discrepancies.length ? (
        <>
          <div className="summary-title">Расхождения с историей Duvod</div>
          <ul>
            {summary.discrepancies.map((d, i) => (
              <li key={i}>
                <span>{d.field}</span>: <span>Локально учтено</span> {d.local} · <span>История Duvod</span> {d.history}
              </li>
            ))}
          </ul>
          <p className="muted">Совпадение ID связывает попытку, но не подтверждает равенство её данных. Учёт сохраняет большее известное значение; оба источника показаны отдельно.</p>
        </>
      ) : null}
    </div>
  );
}
