// The column of a notes or boards view: search, the new-item button, the sync line and the items.
import type { ListedRecord } from "../../records/listing";
import { syncLabel, type SyncState } from "./useMaterialSync";

export interface MaterialListProps {
  items: ListedRecord[] | null;
  loadError: string | null;
  selected: string | null;
  query: string;
  newLabel: string;
  emptyText: string;
  sync: SyncState;
  onQuery(q: string): void;
  onSelect(id: string): void;
  onNew(): void;
  onSync(): void;
}

const when = (t: number) => (t ? new Date(t).toLocaleString(undefined, { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" }) : "");

export function MaterialList(p: MaterialListProps) {
  return (
    <aside className="materials-list">
      <div className="materials-tools">
        <input value={p.query} onChange={(e) => p.onQuery(e.currentTarget.value)} placeholder="Поиск" aria-label="Поиск" />
        <button type="button" className="btn small primary" onClick={p.onNew}>
          {p.newLabel}
        </button>
      </div>
      <div className="materials-sync">
        <span className={p.sync.phase === "failed" ? "error-text" : "muted"} role="status">
          {syncLabel(p.sync)}
        </span>
        {p.sync.phase !== "off" ? (
          <button type="button" className="btn small" onClick={p.onSync} disabled={p.sync.phase === "running"}>
            Синхронизировать
          </button>
        ) : null}
      </div>
      {p.loadError ? <div className="error-text" role="alert">{p.loadError}</div> : null}
      {p.items === null ? <div className="muted">Загрузка…</div> : null}
      {p.items && !p.items.length ? <div className="muted">{p.query.trim() ? "Ничего не найдено" : p.emptyText}</div> : null}
      <ul className="materials-items">
        {(p.items ?? []).map((item) => (
          <li key={item.id}>
            <button type="button" className={item.id === p.selected ? "list-row active" : "list-row"} onClick={() => p.onSelect(item.id)}>
              <span className="materials-name" data-no-translate>
                {item.title}
              </span>
              {item.copyOf ? <span className="badge">копия</span> : null}
              <span className="muted materials-date">{when(item.updatedAt)}</span>
            </button>
          </li>
        ))}
      </ul>
    </aside>
  );
}
