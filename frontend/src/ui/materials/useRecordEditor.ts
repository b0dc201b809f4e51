// The part the notes and boards views share: the store's list, the record open in the editor, and
// its edits written a moment after the user stops (and before another record opens), then sent
// to the cloud a little later.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../../bridge/bridge";
import { clearNotice, showNotice } from "../../notifications/figureNotices";
import { keepBothVersions } from "../../records/conflicts";
import type { RecordStore, StoredRecord } from "../../records/recordStore";
import type { SyncShape } from "../../records/recordSync";
import { useMaterialSync, type MaterialSyncKind } from "./useMaterialSync";

export type SaveState = "saved" | "pending" | "saving" | "failed";

export const SAVE_LABEL: Record<SaveState, string> = {
  saved: "Сохранено",
  pending: "Изменено",
  saving: "Сохранение…",
  failed: "Не сохранено",
};

export interface RecordEditorKind extends MaterialSyncKind {
  store: RecordStore;
  shape: SyncShape;
  /** The page event that tells other screens of a change. */
  changedEvent: string;
  /** The notice of a failed save, and its key's prefix ("note-save-"). */
  saveFailedTitle: string;
  saveKey: string;
  goneText: string;
  /** The record with the user's edit. */
  edited(record: StoredRecord, edit: Record<string, unknown>, now: number): StoredRecord;
}

export interface EditorTiming {
  saveMs: number;
  syncMs: number;
}

/** An edit's fields with their values: a field may be given as a function that reads it when the edit is written. */
export function valuesOf(edit: Record<string, unknown>): Record<string, unknown> {
  return Object.fromEntries(Object.entries(edit).map(([k, v]) => [k, typeof v === "function" ? (v as () => unknown)() : v]));
}

export function useRecordEditor(kind: RecordEditorKind, account: string | null, timing: EditorTiming) {
  const [records, setRecords] = useState<StoredRecord[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [record, setRecord] = useState<StoredRecord | null>(null);
  const [saveState, setSaveState] = useState<SaveState>("saved");
  const pending = useRef<{ id: string; edit: Record<string, unknown> } | null>(null);
  const saveTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const syncTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const reload = useCallback(async () => {
    try {
      setRecords(await kind.store.list(account));
      setLoadError(null);
    } catch (e) {
      setRecords([]);
      setLoadError(errorText(e));
    }
  }, [kind, account]);

  const select = useCallback((id: string | null) => setSelected(id), []);
  const sync = useMaterialSync(kind, account, select, () => void reload());

  const changed = useCallback(
    (id: string) => window.dispatchEvent(new CustomEvent(kind.changedEvent, { detail: { id } })),
    [kind],
  );

  const flush = useCallback(async () => {
    if (saveTimer.current) clearTimeout(saveTimer.current);
    saveTimer.current = null;
    const next = pending.current;
    if (!next) return;
    pending.current = null;
    setSaveState("saving");
    try {
      const fields = valuesOf(next.edit);
      await kind.store.change(account, next.id, (r) => ({ op: "write", record: kind.edited(r, fields, Date.now()) }));
      clearNotice(kind.saveKey + next.id);
      setSaveState(pending.current ? "pending" : "saved");
      changed(next.id);
      void reload();
      if (syncTimer.current) clearTimeout(syncTimer.current);
      syncTimer.current = setTimeout(() => void sync.run(), timing.syncMs);
    } catch (e) {
      // the edit stays pending: the next change, a switch or leaving the view tries again
      const later = pending.current as { id: string; edit: Record<string, unknown> } | null;
      pending.current = { id: next.id, edit: { ...next.edit, ...(later?.id === next.id ? later.edit : {}) } };
      setSaveState("failed");
      showNotice({ kind: "save-failed", title: kind.saveFailedTitle, text: errorText(e), key: kind.saveKey + next.id });
    }
  }, [kind, account, reload, sync, changed, timing.syncMs]);

  const edit = useCallback(
    (id: string, fields: Record<string, unknown>) => {
      const before = pending.current?.id === id ? pending.current.edit : {};
      pending.current = { id, edit: { ...before, ...fields } };
      setSaveState("pending");
      if (saveTimer.current) clearTimeout(saveTimer.current);
      saveTimer.current = setTimeout(() => void flush(), timing.saveMs);
    },
    [flush, timing.saveMs],
  );

  const create = useCallback(
    async (fresh: StoredRecord) => {
      await flush();
      try {
        await kind.store.write(account, { ...fresh, revision: 1 });
        await reload();
        setSelected(fresh.id as string);
      } catch (e) {
        showNotice({ kind: "save-failed", title: kind.saveFailedTitle, text: errorText(e), key: kind.saveKey + String(fresh.id) });
      }
    },
    [kind, account, flush, reload],
  );

  /** Runs a change of the open record's place (archive, trash), then closes it. */
  const shelve = useCallback(
    async (act: (id: string) => Promise<void> | void) => {
      if (!record) return;
      const id = record.id as string;
      await flush();
      try {
        await act(id);
        setSelected(null);
        changed(id);
        await reload();
      } catch (e) {
        setLoadError(errorText(e));
      }
    },
    [record, flush, changed, reload],
  );

  useEffect(() => {
    void reload();
  }, [reload]);

  const flushRef = useRef(flush);
  flushRef.current = flush;
  useEffect(
    () => () => {
      void flushRef.current();
      if (syncTimer.current) clearTimeout(syncTimer.current);
    },
    [],
  );

  useEffect(() => {
    let live = true;
    if (!selected) {
      setRecord(null);
      return;
    }
    void (async () => {
      await flushRef.current();
      try {
        let whole = await kind.store.read(account, selected);
        // a record kept by an older build with the other version beside it
        if (whole?.[kind.shape.conflictKey] !== undefined) {
          await keepBothVersions(account, kind.store, kind.shape, [selected]);
          whole = await kind.store.read(account, selected);
          void reload();
        }
        if (!live) return;
        setRecord(whole);
        setSaveState("saved");
        if (!whole) setLoadError(kind.goneText);
      } catch (e) {
        if (live) setLoadError(errorText(e));
      }
    })();
    return () => {
      live = false;
    };
  }, [selected, account, kind, reload]);

  return { records, loadError, selected, select, record, saveState, edit, flush, create, shelve, sync };
}
