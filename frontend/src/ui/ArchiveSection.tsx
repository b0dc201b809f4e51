import { useCallback, useEffect, useState } from "react";
import { useApp } from "../context/AppContext";
import { member, errorText } from "../bridge/bridge";
import { ErrorNote } from "./ErrorNote";
import { displayLocale } from "../i18n/translate";
import { KEYS, readScoped } from "../storage/keys";
import { archiveItems, filterItems, groupsOf, type ArchiveItem, type RawRecord } from "../settings/archiveModel";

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

const STORES: Record<Exclude<Noun, "чаты">, string | null> = {
  заметки: "notesStoreList",
  доски: "drawStoreList",
  макеты: null,
};
// Restoring and deleting notes, boards and designs needs their stores, which are not in this build.

function Group({ kind, noun }: { kind: Kind; noun: Noun }) {
  const app = useApp();
  const [open, setOpen] = useState(false);
  const [items, setItems] = useState<ArchiveItem[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [search, setSearch] = useState("");
  const [filter, setFilter] = useState("all");
  const [group, setGroup] = useState("");
  const chats = noun === "чаты";
  const noGroup = chats ? "Без проекта" : "Без коллекции";

  const load = useCallback(async () => {
    setError(null);
    try {
      let records: RawRecord[];
      if (chats) records = app.chatSessions as RawRecord[];
      else if (noun === "макеты") {
        const list = readScoped<unknown>(KEYS.designFiles, []);
        records = Array.isArray(list) ? (list as RawRecord[]) : [];
      } else {
        const list = STORES[noun] ? member(STORES[noun] as string) : undefined;
        const answer = list ? await list(app.accountKey) : [];
        records = Array.isArray(answer) ? (answer as RawRecord[]) : [];
      }
      setItems(archiveItems(records, kind, noGroup));
    } catch (e) {
      setItems([]);
      setError(errorText(e));
    }
  }, [chats, app.chatSessions, app.accountKey, noun, kind, noGroup]);

  useEffect(() => {
    if (open) void load();
  }, [open, load]);

  useEffect(() => {
    if (!open || noun !== "макеты") return;
    const on = (e: Event) => {
      const account = (e as CustomEvent).detail?.account;
      if (!account || account === app.accountKey) void load();
    };
    window.addEventListener("velquin:design-files-changed", on);
    return () => window.removeEventListener("velquin:design-files-changed", on);
  }, [open, noun, load, app.accountKey]);

  const act = (item: ArchiveItem, action: "delete" | "restore") => {
    if (!chats) return;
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
            ) : null}
          </div>
          <ErrorNote text={error} />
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
                      {chats ? (
                        <>
                          <ConfirmButton label={kind === "trash" ? "Удалить навсегда" : "Удалить"} onConfirm={() => act(i, "delete")} />
                          <button className="btn small" onClick={() => act(i, "restore")}>
                            {kind === "trash" ? "Восстановить" : "Разархивировать"}
                          </button>
                        </>
                      ) : null}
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
