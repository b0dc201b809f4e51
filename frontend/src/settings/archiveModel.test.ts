import { describe, expect, it } from "vitest";
import { archiveItems, libraryChange, recordChange, withLibrary, type Action, type Material, type RecordChange } from "./archiveModel";

const NOW = 1_700_000_000_000;

describe("recordChange", () => {
  const note = { id: "n", title: "Заметка", content: "текст" };
  const syncedNote = { ...note, revision: 3, syncedRevision: 3, syncedAt: 5 };
  const board = { id: "b", name: "Доска", elements: [1] };
  const syncedBoard = { ...board, syncedAt: 5 };
  it.each<[string, Material, "archive" | "trash", Action, Record<string, unknown>, RecordChange]>([
    ["archive delete marks a note deleted", "note", "archive", "delete", note, { op: "write", record: { ...note, isDeleted: true, deletedAt: NOW } }],
    ["archive delete moves a board to the trash", "board", "archive", "delete", board, { op: "write", record: { ...board, trashed: true, trashedAt: NOW } }],
    ["unarchive leaves a note record alone", "note", "archive", "restore", note, { op: "none" }],
    ["unarchive leaves a board record alone", "board", "archive", "restore", board, { op: "none" }],
    ["restore clears both deletion fields of a note", "note", "trash", "restore", { ...note, isDeleted: true, deletedAt: 1 }, { op: "write", record: note }],
    ["restore takes a board out of the trash and marks it changed", "board", "trash", "restore", { ...board, trashed: true, trashedAt: 1, updatedAt: 2 }, { op: "write", record: { ...board, updatedAt: NOW } }],
    ["purge removes a never synchronised note", "note", "trash", "delete", { ...note, isDeleted: true }, { op: "remove" }],
    ["purge flags a synchronised note with the next revision", "note", "trash", "delete", syncedNote, { op: "write", record: { ...syncedNote, purge: true, revision: 4 } }],
    ["purge removes a note changed locally but never synchronised", "note", "trash", "delete", { ...note, revision: 2 }, { op: "remove" }],
    ["delete removes a never synchronised board", "board", "trash", "delete", board, { op: "remove" }],
    ["delete marks a synchronised board for the next synchronisation", "board", "trash", "delete", syncedBoard, { op: "write", record: { ...syncedBoard, deleted: true } }],
  ])("%s", (_name, material, kind, action, record, expected) => {
    expect(recordChange(material, kind, action, record, NOW)).toEqual(expected);
  });

  it("refuses to restore a board that is already deleted", () => {
    expect(() => recordChange("board", "trash", "restore", { ...board, deleted: true }, NOW)).toThrow("Доска удалена");
  });
});

describe("libraryChange", () => {
  it.each([
    ["unarchive clears the archive flag", "archive", "restore", { archived: true, collectionId: "c" }, { archived: false, collectionId: "c" }],
    ["restore clears the trash flag", "trash", "restore", { trashed: true, archived: true }, { trashed: false, archived: true }],
    ["unarchive of an entry not archived changes nothing", "archive", "restore", { collectionId: "c" }, null],
    ["deleting never touches the library", "archive", "delete", { archived: true }, null],
    ["deleting forever never touches the library", "trash", "delete", { trashed: true }, null],
    ["an item without an entry changes nothing", "trash", "restore", undefined, null],
  ] as const)("%s", (_name, kind, action, entry, expected) => {
    expect(libraryChange(kind, action, entry)).toEqual(expected);
  });
});

describe("notes and boards in the archive and trash", () => {
  const library = {
    collections: [{ id: "c1", name: "Работа" }],
    items: { a: { archived: true, collectionId: "c1" }, t: { trashed: true }, r: { archived: false } },
  };
  const records = [
    { id: "a", title: "Архивная", updatedAt: 3 },
    { id: "t", title: "Из библиотеки в корзине", updatedAt: 2 },
    { id: "d", title: "Удалённая", isDeleted: true, deletedAt: 9, updatedAt: 1 },
    { id: "r", title: "Обычная", archived: true, updatedAt: 4 },
    { id: "p", title: "Ждёт удаления", isDeleted: true, purge: true },
    { id: "x", title: "Удалённая доска", trashed: true, deleted: true },
  ];
  it.each([
    ["archive", [["a", "Работа"]]],
    ["trash", [["d", "Без коллекции"], ["t", "Без коллекции"]]],
  ] as const)("%s takes its flags and collection from the library", (kind, expected) => {
    const items = archiveItems(withLibrary(records, library), kind, "Без коллекции");
    expect(items.map((i) => [i.id, i.group])).toEqual(expected);
  });
});
