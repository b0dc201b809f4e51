// The column of a notes or boards view: search, the new-item button, the sync line and the items.
import { useState } from "react";
import { displayLocale } from "../../i18n/translate";
import { listedRecords } from "../../records/listing";
import type { StoredRecord } from "../../records/recordStore";
import { readLibrary, type LibraryName } from "../../settings/materialLibrary";
import type { useRecordEditor } from "./useRecordEditor";
import { syncLabel } from "./useMaterialSync";

export interface MaterialListProps {
  editor: ReturnType<typeof useRecordEditor>;
  account: string | null;
  library: LibraryName;
  /** A new, empty record of the kind. */
  fresh(): StoredRecord;
  newLabel: string;
  emptyText: string;
}

const when = (t: number) => (t ? new Date(t).toLocaleString(displayLocale(), { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" }) : "");

export function MaterialList({ editor, account, library, fresh, newLabel, emptyText }: MaterialListProps) {
  const [query, setQuery] = useState("");
  const items = editor.records && listedRecords(editor.records, readLibrary(account, library), query);
  const sync = editor.sync.state;
  return (
    // drawn once the stored items are listed and no sync is changing them
    <aside className="materials-list" data-view-state={items !== null && sync.phase !== "running" && sync.phase !== "idle" ? "ready" : "loading"}>
      <div className="materials-tools">
        <input value={query} onChange={(e) => setQuery(e.currentTarget.value)} placeholder="Поиск" aria-label="Поиск" />
        <button type="button" className="btn small primary" onClick={() => void editor.create(fresh())}>
          {newLabel}
        </button>
      </div>
      <div className="materials-sync">
        <span className={sync.phase === "failed" ? "error-text" : "muted"} role="status">
          {syncLabel(sync)}
        </span>
        {sync.phase !== "off" ? (
          <button type="button" className="btn small" onClick={() => void editor.flush().then(editor.sync.run)} disabled={sync.phase === "running"}>
            Синхронизировать
          </button>
        ) : null}
      </div>
      {editor.loadError ? <div className="error-text" role="alert">{editor.loadError}</div> : null}
      {items === null ? <div className="muted">Загрузка…</div> : null}
      {items && !items.length ? <div className="muted">{query.trim() ? "Ничего не найдено" : emptyText}</div> : null}
      <ul className="materials-items">
        {(items ?? []).map((item) => (
          <li key={item.id}>
            <button type="button" className={item.id === editor.selected ? "list-row active" : "list-row"} onClick={() => editor.select(item.id)}>
              {item.untitled ? (
                <span className="materials-name muted">{item.title}</span>
              ) : (
                <span className="materials-name" data-no-translate>
                  {item.title}
                </span>
              )}
              {item.copyOf ? <span className="badge">копия</span> : null}
              <span className="muted materials-date">{when(item.updatedAt)}</span>
            </button>
          </li>
        ))}
      </ul>
    </aside>
  );
}
