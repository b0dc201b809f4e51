import { beforeEach, describe, expect, it } from "vitest";
import { adoptUnscopedData, colonIdKey, dotKey, moveLegacyKeys, readScoped, scopedKey, setStorageAccount, slashKey, writeScoped } from "./keys";
import { ATTACHMENT_FILE_LIMIT, __testing, attachmentKey } from "./attachments";

beforeEach(() => {
  localStorage.clear();
  setStorageAccount(null);
});

describe("account scope", () => {
  it("forms no key without an account: reads fall back, writes are skipped", () => {
    expect(scopedKey("velquin_desktop_projects_v1")).toBeNull();
    expect(readScoped("velquin_desktop_projects_v1", ["fallback"])).toEqual(["fallback"]);
    expect(writeScoped("velquin_desktop_projects_v1", [1])).toBe(false);
    expect(localStorage.length).toBe(0);
  });

  it("binds keys to the current account", () => {
    setStorageAccount("user@example.com");
    expect(writeScoped("velquin_desktop_projects_v1", [1])).toBe(true);
    expect(localStorage.getItem("velquin_desktop_projects_v1:user@example.com")).toBe("[1]");
    localStorage.setItem("velquin_desktop_projects_v1:user@example.com", "{broken");
    expect(readScoped("velquin_desktop_projects_v1", "fallback")).toBe("fallback");
  });

  it.each([
    [slashKey("velquin-desktop.chat-preferences", "a b", null), "velquin-desktop.chat-preferences.a%20b/draft"],
    [slashKey("velquin-desktop.chat-preferences", null, "chat-1"), "velquin-desktop.chat-preferences.local/chat-1"],
    [dotKey("velquin-desktop.memory", "x@y"), "velquin-desktop.memory.x%40y"],
    [colonIdKey("velquin-desktop.note-record", "a:b", "n1"), "velquin-desktop.note-record:a%3Ab:n1"],
    [attachmentKey(null, "f1"), '["local","f1"]'],
    [attachmentKey("acc", "f1"), '["acc","f1"]'],
  ])("path form %s", (key, expected) => {
    expect(key).toBe(expected);
  });
});

describe("legacy moves", () => {
  it("moves old keys without overwriting new ones and removes them either way", () => {
    localStorage.setItem("velquin_quorvanta_state", '{"step":"welcome"}');
    localStorage.setItem("velquin_quorvanta_settings_v1", '{"a":1}');
    localStorage.setItem("velquin_desktop_settings_v1", '{"a":2}');
    localStorage.setItem("velquin-quorvanta.chat.acc.chat-1-abc", "[1]");
    moveLegacyKeys();
    expect(localStorage.getItem("velquin_desktop_state")).toBe('{"step":"welcome"}');
    expect(localStorage.getItem("velquin_desktop_settings_v1")).toBe('{"a":2}');
    expect(localStorage.getItem("velquin-desktop.chat.acc.chat-1-abc")).toBe("[1]");
    expect(Object.keys(localStorage).filter((k) => k.includes("quorvanta"))).toEqual([]);
  });

  const legacy = () => {
    localStorage.setItem("velquin_desktop_chat_sessions_v1", JSON.stringify({ sessions: [{ id: "chat-1-aaaaaa" }, { id: "chat-2-bbbbbb" }] }));
    localStorage.setItem("velquin_desktop_projects_v1", "[]");
    localStorage.setItem("velquin-desktop.chat.owner.chat-1-aaaaaa", "[1]");
    localStorage.setItem("velquin-desktop.chat.owner.chat-2-bbbbbb", "[1]");
    localStorage.setItem("velquin-desktop.chat.other.chat-1-aaaaaa", "[1]");
  };

  it("gives unscoped lists to the account that owns most of their chats", () => {
    legacy();
    adoptUnscopedData("other");
    expect(localStorage.getItem("velquin_desktop_chat_sessions_v1:other")).toBeNull();
    adoptUnscopedData("owner");
    expect(localStorage.getItem("velquin_desktop_chat_sessions_v1:owner")).not.toBeNull();
    expect(localStorage.getItem("velquin_desktop_projects_v1:owner")).toBe("[]");
    expect(localStorage.getItem("velquin_desktop_chat_sessions_v1")).toBeNull();
  });

  it("gives them to the first account when no owner is found", () => {
    localStorage.setItem("velquin_desktop_projects_v1", '[{"id":"p"}]');
    adoptUnscopedData("someone");
    expect(localStorage.getItem("velquin_desktop_projects_v1:someone")).toBe('[{"id":"p"}]');
  });
});

describe("attachment checks", () => {
  it.each([
    ["exactly 16 MiB", "id", new Uint8Array(ATTACHMENT_FILE_LIMIT), null],
    ["one byte more", "id", new Uint8Array(ATTACHMENT_FILE_LIMIT + 1), "Файл больше 16 MB."],
    ["not bytes", "id", "text", "Файл больше 16 MB."],
    ["no id", "", new Uint8Array(1), "Не указан файл вложения."],
  ])("%s", (_n, id, bytes, error) => {
    const run = () => __testing.checkFile(id, bytes);
    if (error) expect(run).toThrow(error);
    else expect(run().byteLength).toBe(ATTACHMENT_FILE_LIMIT);
  });
});
