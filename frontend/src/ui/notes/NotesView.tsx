// The notes view: the account's notes from the core's store, one open in the editor, saved as the
// user types and synchronised with the notes cloud.
import { useEffect, useState } from "react";
import { useAuth } from "../../context/AppContext";
import { notesStore, syncNotes } from "../../notes/notesStore";
import { editedNote, newNote } from "../../notes/noteModel";
import { noteDeletion } from "../../settings/archiveModel";
import { archiveInLibrary } from "../../settings/materialLibrary";
import { MaterialList } from "../materials/MaterialList";
import { InSidebar } from "../sidebarSlot";
import { SAVE_LABEL, useRecordEditor, type RecordEditorKind } from "../materials/useRecordEditor";
import { NoteEditor } from "./NoteEditor";
import "../materials/materials.css";

// how long typing rests before the note is written, and a written note before it goes up
export const NOTE_TIMING = { saveMs: 500, syncMs: 3000 };

const NOTES: RecordEditorKind = {
  store: notesStore,
  shape: { conflictKey: "conflictContent", isDeletion: (r) => r.purge === true },
  setting: "sync.notes",
  sync: syncNotes,
  conflictTitle: "Заметка изменилась и здесь, и на сервере",
  conflictText: "Обе версии сохранены: версия с сервера — отдельной заметкой «{title}».",
  changedEvent: "velquin:notes-changed",
  saveFailedTitle: "Заметка не сохранена на устройстве",
  saveKey: "note-save-",
  goneText: "Заметка удалена или недоступна.",
  edited: editedNote,
};

export default function NotesView({ onTitle }: { onTitle?: (title: string | null) => void }) {
  const account = useAuth().accountKey;
  const notes = useRecordEditor(NOTES, account, NOTE_TIMING);
  const { record: note, edit } = notes;
  const [title, setTitle] = useState("");

  useEffect(() => setTitle(typeof note?.title === "string" ? note.title : ""), [note]);
  useEffect(() => onTitle?.(note ? title.trim() || "Без названия" : null), [note, title, onTitle]);
  useEffect(() => () => onTitle?.(null), [onTitle]);

  const copyOf = note && typeof note.conflictOf === "string" ? note.conflictOf : null;
  const archive = (id: string) => archiveInLibrary(account, "notes", id);
  const remove = (id: string) => notesStore.change(account, id, (r) => noteDeletion(r, true, Date.now()));

  return (
    <div className="materials" data-testid="notes-view">
      <InSidebar>
        <MaterialList editor={notes} account={account} library="notes" fresh={() => newNote(Date.now())} newLabel="Новая заметка" emptyText="Заметок пока нет." />
      </InSidebar>
      <section className="materials-main">
        {note ? (
          <>
            <div className="materials-bar">
              <span className={notes.saveState === "failed" ? "error-text" : "muted"} role="status" data-testid="note-save-state">
                {SAVE_LABEL[notes.saveState]}
              </span>
              {copyOf ? (
                <button type="button" className="btn small" onClick={() => notes.select(copyOf)}>
                  Открыть исходную заметку
                </button>
              ) : null}
              <span className="materials-actions">
                <button type="button" className="btn small" onClick={() => void notes.shelve(archive)}>
                  В архив
                </button>
                <button type="button" className="btn small danger" onClick={() => void notes.shelve(remove)}>
                  Удалить
                </button>
              </span>
            </div>
            <NoteEditor
              key={note.id as string}
              noteId={note.id as string}
              title={title}
              content={note.content}
              focusTitle={notes.fresh === note.id}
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
