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
  // The record the new-item button made, while its first write may still be on its way, and
  // whether its editor should take the focus when it opens.
  const made = useRef<{ id: string; written: Promise<boolean> } | null>(null);
  // the id of the record the editor holds
  const held = useRef<string | null>(null);
  const [fresh, setFresh] = useState<string | null>(null);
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

  const select = useCallback((id: string | null) => {
    setFresh(null);
    setSelected(id);
  }, []);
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
      // an edit typed into a record just made waits for the record to be written first
      if (made.current?.id === next.id && !(await made.current.written)) return;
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

  // The new record opens at once, before it is written: the editor that takes the focus is there
  // before the user's next key, which would otherwise press the button again.
  const create = useCallback(
    async (record: StoredRecord) => {
      const first: StoredRecord = { ...record, revision: 1 };
      const id = String(first.id);
      const written = flush()
        .then(() => kind.store.write(account, first))
        .then(
          () => true,
          (e: unknown) => {
            showNotice({ kind: "save-failed", title: kind.saveFailedTitle, text: errorText(e), key: kind.saveKey + id });
            return false;
          },
        );
      made.current = { id, written };
      setSelected(id);
      held.current = id;
      setRecord(first);
      setSaveState("saved");
      setFresh(id);
      if (await written) await reload();
      else if (made.current?.id === id) {
        made.current = null;
        setSelected((open) => (open === id ? null : open));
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
      held.current = null;
      setRecord(null);
      return;
    }
    // the record just made is already open as it is being written
    if (made.current?.id === selected && held.current === selected) return;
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
        held.current = whole ? selected : null;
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

  return { records, loadError, selected, select, record, fresh, saveState, edit, flush, create, shelve, sync };
}
