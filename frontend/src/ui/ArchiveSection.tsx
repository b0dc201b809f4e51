import { useCallback, useEffect, useRef, useState } from "react";
import { useAuth, useSettings, useChatList } from "../context/AppContext";
import { member, errorText } from "../bridge/bridge";
import { ErrorNote } from "./ErrorNote";
import { displayLocale } from "../i18n/translate";
import { getSettingPath } from "../settings/settings";
import { readLibrary, writeLibraryEntry, type LibraryName } from "../settings/materialLibrary";
import { actOnDesign, loadDesignArchive, type DesignArchiveDeps } from "../design/designArchive";
import type { DesignRequest } from "../design/designService";
import { listNotes, notesStore, syncNotes } from "../notes/notesStore";
import { drawStore, listBoards, syncBoards } from "../draw/drawStore";
import type { RecordStore } from "../records/recordStore";
import type { CloudAuth } from "../records/recordSync";
import { useCloudAuth } from "./useCloudAuth";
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

interface Material {
  material: "note" | "board";
  library: LibraryName;
  store: RecordStore;
  list(account: string | null): Promise<RawRecord[]>;
  /** The sync setting that turns this kind's sync off when false. */
  setting: string;
  sync(account: string | null, auth: CloudAuth | null): Promise<unknown>;
}

const MATERIALS: Record<"заметки" | "доски", Material> = {
  заметки: { material: "note", library: "notes", store: notesStore, list: listNotes, setting: "sync.notes", sync: syncNotes },
  доски: { material: "board", library: "draw", store: drawStore, list: listBoards, setting: "sync.draw", sync: syncBoards },
};

async function actOnMaterial(account: string | null, m: Material, kind: Kind, action: Action, id: string): Promise<void> {
  const nextEntry = libraryChange(kind, action, readLibrary(account, m.library).items?.[id]);
  if (!(kind === "archive" && action === "restore")) {
    await m.store.change(account, id, (record) => recordChange(m.material, kind, action, record, Date.now()));
  }
  if (nextEntry) writeLibraryEntry(account, m.library, id, nextEntry);
}

/** After a batch every kind whose sync is on is synchronised, each tried even when another fails. */
async function syncMaterials(account: string | null, settings: unknown, auth: CloudAuth | null): Promise<void> {
  if (!auth) return;
  let failure: unknown = null;
  for (const m of Object.values(MATERIALS)) {
    if (getSettingPath(settings, m.setting) === false) continue;
    try {
      await m.sync(account, auth);
    } catch (e) {
      failure ??= e;
    }
  }
  if (failure) throw failure;
}

function useDesignDeps(): DesignArchiveDeps {
  const app = { ...useAuth(), ...useSettings() };
  const request = member("requestDesign") as DesignRequest | undefined;
  return {
    account: app.accountKey,
    request,
    syncEnabled: getSettingPath(app.settings, "design.syncEnabled") === true,
    now: Date.now,
    auth: useCloudAuth(),
  };
}

function Group({ kind, noun }: { kind: Kind; noun: Noun }) {
  const app = { ...useAuth(), ...useSettings(), ...useChatList() };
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
  const cloudAuth = useRef<() => Promise<CloudAuth | null>>(async () => null);
  cloudAuth.current = useCloudAuth();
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
        const m = MATERIALS[noun];
        records = withLibrary(await m.list(app.accountKey), readLibrary(app.accountKey, m.library));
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
    let failure: unknown = null;
    try {
      for (const item of list) {
        if (designs) await actOnDesign(designDeps.current as DesignArchiveDeps, kind, action, item.id);
        else if (noun === "заметки" || noun === "доски")
          await actOnMaterial(app.accountKey, MATERIALS[noun], kind, action, item.id);
      }
    } catch (e) {
      failure = e;
    }
    // what the batch did before a failure is synchronised all the same
    if (!designs) {
      try {
        await syncMaterials(app.accountKey, app.settings, await cloudAuth.current());
      } catch (e) {
        failure ??= e;
      }
    }
    await reload();
    if (failure) setError(errorText(failure));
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
