import { useCallback, useEffect, useRef, useState } from "react";
import { useApp } from "../context/AppContext";
import { member, errorText } from "../bridge/bridge";
import { ErrorNote } from "./ErrorNote";
import { displayLocale } from "../i18n/translate";
import { getSettingPath } from "../settings/settings";
import { readLibrary, writeLibraryEntry, type LibraryName } from "../settings/materialLibrary";
import { actOnDesign, loadDesignArchive, type DesignArchiveDeps } from "../design/designArchive";
import type { DesignRequest } from "../design/designService";
import {
  archiveItems,
  filterItems,
  groupsOf,
  libraryChange,
  recordChange,
  withLibrary,
  type Action,
  type ArchiveItem,
  type RawRecord,
} from "../settings/archiveModel";

type Kind = "archive" | "trash";
type Noun = "чаты" | "заметки" | "доски" | "макеты";

function formatDate(ms: number): string {
  if (!ms) return "";
  return new Intl.DateTimeFormat(displayLocale(), {
    day: "numeric",
    month: "short",
    year: "numeric",
    hour: "2-digit",
    minute: "2-digit",
  }).format(new Date(ms));
}

function ConfirmButton({ label, onConfirm }: { label: string; onConfirm: () => void }) {
  const [armed, setArmed] = useState(false);
  return (
    <button
      className="btn small danger"
      onClick={() => (armed ? (setArmed(false), onConfirm()) : setArmed(true))}
      onMouseLeave={() => setArmed(false)}
      onBlur={() => setArmed(false)}
      onKeyDown={(e) => e.key === "Escape" && setArmed(false)}
    >
      {label}
      {armed ? "?" : ""}
    </button>
  );
}

interface Store {
  material: "note" | "board";
  library: LibraryName;
  list: string;
  read: string;
  write: string;
  remove: string;
}

const STORES: Record<"заметки" | "доски", Store> = {
  заметки: { material: "note", library: "notes", list: "notesStoreList", read: "notesStoreRead", write: "notesStoreWrite", remove: "notesStoreRemove" },
  доски: { material: "board", library: "draw", list: "drawStoreList", read: "drawStoreRead", write: "drawStoreWrite", remove: "drawStoreRemove" },
};

function call(name: string): (...args: unknown[]) => Promise<unknown> {
  const fn = member(name);
  if (!fn) throw new Error(`${name} is unavailable`);
  return fn as (...args: unknown[]) => Promise<unknown>;
}

async function actOnMaterial(account: string | null, store: Store, kind: Kind, action: Action, id: string): Promise<void> {
  const nextEntry = libraryChange(kind, action, readLibrary(account, store.library).items?.[id]);
  if (!(kind === "archive" && action === "restore")) {
    // The list leaves out the heavy fields, so the full record is read before it is written back.
    const record = await call(store.read)(account, id);
    if (record && typeof record === "object") {
      const change = recordChange(store.material, kind, action, record as Record<string, unknown>, Date.now());
      if (change.op === "write") await call(store.write)(account, change.record);
      else if (change.op === "remove") await call(store.remove)(account, id);
    }
  }
  if (nextEntry) writeLibraryEntry(account, store.library, id, nextEntry);
}

function useDesignDeps(): DesignArchiveDeps {
  const app = useApp();
  const request = member("requestDesign") as DesignRequest | undefined;
  return {
    account: app.accountKey,
    request,
    syncEnabled: getSettingPath(app.settings, "design.syncEnabled") === true,
    now: Date.now,
    async auth() {
      if (!app.user || !app.authSession) return null;
      const session = await app.ensureFreshAuthSession();
      const token = session?.token;
      if (!token) return null;
      return { token, provider: typeof session?.provider === "string" ? session.provider : undefined };
    },
  };
}

function Group({ kind, noun }: { kind: Kind; noun: Noun }) {
  const app = useApp();
  const [open, setOpen] = useState(false);
  const [items, setItems] = useState<ArchiveItem[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [search, setSearch] = useState("");
  const [filter, setFilter] = useState("all");
  const [group, setGroup] = useState("");
  const chats = noun === "чаты";
  const designs = noun === "макеты";
  const noGroup = chats ? "Без проекта" : "Без коллекции";
  const chatSessions = chats ? app.chatSessions : null;
  const designDeps = useRef<DesignArchiveDeps | null>(null);
  designDeps.current = useDesignDeps();
  // a slow read that an action or event overtook must not draw over the newer one
  const reads = useRef(0);

  const load = useCallback(async () => {
    const read = ++reads.current;
    let records: RawRecord[] = [];
    let failure: string | null = null;
    try {
      if (chatSessions) records = chatSessions as RawRecord[];
      else if (designs) {
        const loaded = await loadDesignArchive(designDeps.current as DesignArchiveDeps);
        records = loaded.records;
        failure = loaded.error;
      } else if (noun === "заметки" || noun === "доски") {
        const store = STORES[noun];
        const list = member(store.list);
        const answer = list ? await list(app.accountKey) : [];
        const raw = Array.isArray(answer) ? (answer as RawRecord[]) : [];
        records = withLibrary(raw, readLibrary(app.accountKey, store.library));
      }
    } catch (e) {
      failure = errorText(e);
    }
    if (read !== reads.current) return;
    setItems(archiveItems(records, kind, noGroup));
    setLoadError(failure);
  }, [chatSessions, designs, app.accountKey, noun, kind, noGroup]);

  useEffect(() => {
    if (open) void load();
    else setError(null);
  }, [open, load]);

  useEffect(() => {
    if (!open || !designs) return;
    const on = (e: Event) => {
      const account = (e as CustomEvent).detail?.account;
      if (!account || account === app.accountKey) void load();
    };
    window.addEventListener("velquin:design-files-changed", on);
    return () => window.removeEventListener("velquin:design-files-changed", on);
  }, [open, designs, load, app.accountKey]);

  // every open design group of this account reads again, this one included
  const reload = async () => {
    if (designs) window.dispatchEvent(new CustomEvent("velquin:design-files-changed", { detail: { account: app.accountKey } }));
    else await load();
  };

  const actOnItems = async (list: ArchiveItem[], action: Action) => {
    if (chats) return;
    setError(null);
    try {
      for (const item of list) {
        if (designs) await actOnDesign(designDeps.current as DesignArchiveDeps, kind, action, item.id);
        else if (noun === "заметки" || noun === "доски")
          await actOnMaterial(app.accountKey, STORES[noun], kind, action, item.id);
      }
      await reload();
    } catch (e) {
      await reload();
      setError(errorText(e));
    }
  };

  const act = (item: ArchiveItem, action: Action) => {
    if (!chats) return void actOnItems([item], action);
    setError(null);
    if (kind === "archive") {
      if (action === "delete") app.trashChatSession(item.id);
      else app.updateChatSession(item.id, { archived: false }, { touch: false });
    } else if (action === "restore") app.restoreChatSession(item.id);
    else app.deleteChatSession(item.id).catch((e) => setError(errorText(e)));
  };

  const shown = items ? filterItems(items, search, filter, group) : [];
  const heading = `${kind === "archive" ? "Архивированные" : "Удалённые"} ${noun}`;
  const filtered = !!search.trim() || filter !== "all" || !!group;
  return (
    <div className="archive-group">
      <button className="archive-head" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {heading}
      </button>
      {open ? (
        <div className="archive-body">
          <div className="row">
            <input className="text-input" type="search" placeholder="Поиск" value={search} onChange={(e) => setSearch(e.target.value)} />
            <select value={filter} onChange={(e) => setFilter(e.target.value)} aria-label="Фильтр">
              <option value="all">Все {noun}</option>
              {noun === "чаты" || noun === "заметки" ? <option value="pinned">Закреплённые</option> : null}
              {noun === "заметки" ? <option value="favorite">Избранное</option> : null}
            </select>
            <select value={group} onChange={(e) => setGroup(e.target.value)} aria-label={chats ? "Все проекты" : "Все коллекции"}>
              <option value="">{chats ? "Все проекты" : "Все коллекции"}</option>
              {groupsOf(items ?? []).map((g) => (
                <option key={g} value={g}>
                  {g}
                </option>
              ))}
            </select>
            {shown.length && chats ? (
              <ConfirmButton label="Удалить все" onConfirm={() => shown.forEach((i) => act(i, "delete"))} />
            ) : shown.length ? (
              <ConfirmButton label="Удалить все" onConfirm={() => void actOnItems(shown, "delete")} />
            ) : null}
          </div>
          <ErrorNote text={error} />
          <ErrorNote text={loadError} />
          {items == null ? (
            <p className="muted">Загрузка…</p>
          ) : shown.length ? (
            groupsOf(shown).map((g) => (
              <div key={g} className="archive-list">
                <div className="date-label">{g}</div>
                {shown
                  .filter((i) => i.group === g)
                  .map((i) => (
                    <div key={i.id} className="archive-row">
                      <span data-no-translate>{i.title || "Без названия"}</span>
                      <span className="muted">{formatDate(i.date)}</span>
                      <ConfirmButton label={kind === "trash" ? "Удалить навсегда" : "Удалить"} onConfirm={() => act(i, "delete")} />
                      <button className="btn small" onClick={() => act(i, "restore")}>
                        {kind === "trash" ? "Восстановить" : "Разархивировать"}
                      </button>
                    </div>
                  ))}
              </div>
            ))
          ) : (
            <p className="muted">{filtered ? "Ничего не найдено" : kind === "archive" ? "Архив пуст" : "Корзина пуста"}</p>
          )}
        </div>
      ) : null}
    </div>
  );
}

export function ArchiveSection({ kind, rows }: { kind: Kind; rows: Set<string> }) {
  const nouns: Noun[] = ["чаты", "заметки", "доски", "макеты"];
  return (
    <>
      {nouns
        .filter((n) => rows.has(n))
        .map((n) => (
          <Group key={n} kind={kind} noun={n} />
        ))}
    </>
  );
}
