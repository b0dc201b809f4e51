// The note editor's photo search: words typed, the photo service's results as previews, and the
// chosen one put into the note. The core sends the search; nothing here carries an account.
import { useState, type FormEvent } from "react";
import { errorText, member } from "../../bridge/bridge";
import { hasMorePhotos, photoResults, type Photo } from "../../notes/photoSearch";
import { MODAL_LAYER } from "../../shell/modalLayer";

interface Found {
  query: string;
  page: number;
  photos: Photo[];
  more: boolean;
}

export function PhotoSearch({ onPick, onClose }: { onPick(photo: Photo): void; onClose(): void }) {
  const [query, setQuery] = useState("");
  const [found, setFound] = useState<Found | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const search = member("searchUnsplash");

  const load = async (words: string, page: number) => {
    if (!search || !words.trim()) return;
    setBusy(true);
    setError(null);
    try {
      const reply = await search(words, page);
      const photos = photoResults(reply);
      setFound((now) => ({ query: words, page, photos: page > 1 && now ? [...now.photos, ...photos.filter((p) => !now.photos.some((o) => o.id === p.id))] : photos, more: hasMorePhotos(reply, page) }));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    void load(query, 1);
  };

  return (
    <div className="backdrop" {...MODAL_LAYER} onKeyDown={(e) => e.key === "Escape" && onClose()}>
      <div className="dialog photo-search" role="dialog" aria-modal="true" aria-label="Поиск фото">
        <form className="row" onSubmit={submit}>
          <input autoFocus value={query} onChange={(e) => setQuery(e.currentTarget.value)} placeholder="Что найти" aria-label="Что найти" />
          <button type="submit" className="btn primary" disabled={busy || !query.trim() || !search}>
            Найти
          </button>
          <button type="button" className="btn" onClick={onClose}>
            Закрыть
          </button>
        </form>
        {!search ? <p className="muted">Поиск фото в этой сборке недоступен.</p> : null}
        {error ? (
          <p className="error-text" role="alert">
            {error}
          </p>
        ) : null}
        {found && !found.photos.length && !busy ? <p className="muted">Ничего не найдено</p> : null}
        <ul className="photo-results">
          {found?.photos.map((p) => (
            <li key={p.id}>
              <button type="button" onClick={() => onPick(p)} title={p.author || undefined} aria-label={p.alt || p.author || p.id} data-no-translate>
                <img src={p.preview} alt="" loading="lazy" referrerPolicy="no-referrer" />
              </button>
            </li>
          ))}
        </ul>
        {busy ? (
          <p className="muted" role="status">
            Ищем…
          </p>
        ) : found?.more ? (
          <button type="button" className="btn small" onClick={() => void load(found.query, found.page + 1)}>
            Ещё
          </button>
        ) : null}
      </div>
    </div>
  );
}
