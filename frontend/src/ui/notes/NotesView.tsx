// The notes view: the account's notes from the core's store, one open in the editor, saved as the
// user types and synchronised with the notes cloud.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../../bridge/bridge";
import { useAuth } from "../../context/AppContext";
import { clearNotice, showNotice } from "../../notifications/figureNotices";
import { notesStore, syncNotes } from "../../notes/notesStore";
import { editedNote, newNote, noteItems, type NoteItem } from "../../notes/noteModel";
import { keepBothVersions } from "../../records/conflicts";
import type { StoredRecord } from "../../records/recordStore";
import { noteDeletion } from "../../settings/archiveModel";
import { readLibrary, writeLibraryEntry } from "../../settings/materialLibrary";
import { MaterialList } from "../materials/MaterialList";
import { useMaterialSync, type MaterialSyncKind } from "../materials/useMaterialSync";
import { NoteEditor } from "./NoteEditor";
import "../materials/materials.css";

// how long typing rests before the note is written, and a written note before it goes up
export const NOTE_TIMING = { saveMs: 500, syncMs: 3000 };

const NOTES_SYNC: MaterialSyncKind = {
  setting: "sync.notes",
  sync: syncNotes,
  conflictTitle: "Заметка изменилась и здесь, и на сервере",
  noun: "заметкой",
};

type SaveState = "saved" | "pending" | "saving" | "failed";

const SAVE_LABEL: Record<SaveState, string> = {
  saved: "Сохранено",
  pending: "Изменено",
  saving: "Сохранение…",
  failed: "Не сохранено",
};

const saveKey = (id: string) => `note-save-${id}`;

export default function NotesView({ onTitle }: { onTitle?: (title: string | null) => void }) {
  const account = useAuth().accountKey;
  const [records, setRecords] = useState<StoredRecord[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState<string | null>(null);
  const [note, setNote] = useState<StoredRecord | null>(null);
  const [title, setTitle] = useState("");
  const [saveState, setSaveState] = useState<SaveState>("saved");
  const pending = useRef<{ id: string; title?: string; content?: string } | null>(null);
  const saveTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const syncTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const reload = useCallback(async () => {
    try {
      setRecords(await notesStore.list(account));
      setLoadError(null);
    } catch (e) {
      setRecords([]);
      setLoadError(errorText(e));
    }
  }, [account]);

  const select = useCallback((id: string) => setSelected(id), []);
  const sync = useMaterialSync(NOTES_SYNC, account, select, () => void reload());

  const flush = useCallback(async () => {
    if (saveTimer.current) clearTimeout(saveTimer.current);
    saveTimer.current = null;
    const edit = pending.current;
    if (!edit) return;
    pending.current = null;
    setSaveState("saving");
    const { id, ...fields } = edit;
    try {
      await notesStore.change(account, id, (n) => ({ op: "write", record: editedNote(n, fields, Date.now()) }));
      clearNotice(saveKey(id));
      setSaveState(pending.current ? "pending" : "saved");
      window.dispatchEvent(new CustomEvent("velquin:notes-changed", { detail: { id } }));
      void reload();
      if (syncTimer.current) clearTimeout(syncTimer.current);
      syncTimer.current = setTimeout(() => void sync.run(), NOTE_TIMING.syncMs);
    } catch (e) {
      // the edit stays pending, so the next change or a switch tries again
      pending.current = { ...edit, ...(pending.current ?? {}) };
      setSaveState("failed");
      showNotice({ kind: "save-failed", title: "Заметка не сохранена на устройстве", text: errorText(e), key: saveKey(id) });
    }
  }, [account, reload, sync]);

  const edit = useCallback(
    (id: string, fields: { title?: string; content?: string }) => {
      pending.current = { ...(pending.current?.id === id ? pending.current : {}), id, ...fields };
      setSaveState("pending");
      if (saveTimer.current) clearTimeout(saveTimer.current);
      saveTimer.current = setTimeout(() => void flush(), NOTE_TIMING.saveMs);
    },
    [flush],
  );

  useEffect(() => {
    void reload();
  }, [reload]);

  useEffect(
    () => () => {
      void flush();
      if (syncTimer.current) clearTimeout(syncTimer.current);
      onTitle?.(null);
    },
    // once, when the view goes
    [],
  );

  useEffect(() => {
    let live = true;
    if (!selected) {
      setNote(null);
      return;
    }
    void (async () => {
      await flush();
      try {
        let record = await notesStore.read(account, selected);
        // a note kept from an older build with the other version beside it
        if (record?.conflictContent !== undefined) {
          await keepBothVersions(account, notesStore, { conflictKey: "conflictContent", isDeletion: () => false }, [selected]);
          record = await notesStore.read(account, selected);
          void reload();
        }
        if (!live) return;
        setNote(record);
        setTitle(typeof record?.title === "string" ? record.title : "");
        setSaveState("saved");
        if (!record) setLoadError("Заметка удалена или недоступна.");
      } catch (e) {
        if (live) setLoadError(errorText(e));
      }
    })();
    return () => {
      live = false;
    };
  }, [selected, account, flush, reload]);

  useEffect(() => {
    onTitle?.(note ? title.trim() || "Без названия" : null);
  }, [note, title, onTitle]);

  const create = async () => {
    await flush();
    const record: StoredRecord = { ...newNote(Date.now()), revision: 1 };
    try {
      await notesStore.write(account, record);
      await reload();
      setSelected(record.id as string);
    } catch (e) {
      showNotice({ kind: "save-failed", title: "Заметка не сохранена на устройстве", text: errorText(e), key: saveKey(record.id as string) });
    }
  };

  const shelve = async (how: "archive" | "delete") => {
    if (!note) return;
    const id = note.id as string;
    await flush();
    try {
      if (how === "archive") writeLibraryEntry(account, "notes", id, { ...(readLibrary(account, "notes").items?.[id] ?? {}), archived: true });
      else await notesStore.change(account, id, (r) => noteDeletion(r, true, Date.now()));
      setSelected(null);
      window.dispatchEvent(new CustomEvent("velquin:notes-changed", { detail: { id } }));
      await reload();
    } catch (e) {
      setLoadError(errorText(e));
    }
  };

  const listed: NoteItem[] | null = records && noteItems(records, readLibrary(account, "notes"), query);
  const copyOf = note && typeof note.conflictOf === "string" ? note.conflictOf : null;

  return (
    <div className="materials" data-testid="notes-view">
      <MaterialList
        items={listed}
        loadError={loadError}
        selected={selected}
        query={query}
        newLabel="Новая заметка"
        emptyText="Заметок пока нет."
        sync={sync.state}
        onQuery={setQuery}
        onSelect={select}
        onNew={() => void create()}
        onSync={() => void flush().then(sync.run)}
      />
      <section className="materials-main">
        {note ? (
          <>
            <div className="materials-bar">
              <span className={saveState === "failed" ? "error-text" : "muted"} role="status" data-testid="note-save-state">
                {SAVE_LABEL[saveState]}
              </span>
              {copyOf ? (
                <button type="button" className="btn small" onClick={() => select(copyOf)}>
                  Открыть исходную заметку
                </button>
              ) : null}
              <span className="materials-actions">
                <button type="button" className="btn small" onClick={() => void shelve("archive")}>
                  В архив
                </button>
                <button type="button" className="btn small danger" onClick={() => void shelve("delete")}>
                  Удалить
                </button>
              </span>
            </div>
            <NoteEditor
              key={note.id as string}
              noteId={note.id as string}
              title={title}
              content={note.content}
              onTitle={(t) => {
                setTitle(t);
                edit(note.id as string, { title: t });
              }}
              onContent={(html) => edit(note.id as string, { content: html })}
            />
          </>
        ) : (
          <div className="placeholder">
            <p>Выберите заметку или создайте новую.</p>
          </div>
        )}
      </section>
    </div>
  );
}
