import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { AppProvider, useAuth, useChatList, useChatListActions, useChatListPick, useNotices, useSettings, useShell } from "./AppContext";

const renders = { auth: 0, settings: 0, chats: 0, notices: 0, shell: 0, title: 0, actions: 0 };
const api: {
  auth?: ReturnType<typeof useAuth>;
  settings?: ReturnType<typeof useSettings>;
  chats?: ReturnType<typeof useChatList>;
  notices?: ReturnType<typeof useNotices>;
  shell?: ReturnType<typeof useShell>;
  title?: string | null;
  actions?: ReturnType<typeof useChatListActions>;
} = {};

function AuthProbe() {
  api.auth = useAuth();
  renders.auth += 1;
  return null;
}
function SettingsProbe() {
  api.settings = useSettings();
  renders.settings += 1;
  return null;
}
function ChatsProbe() {
  api.chats = useChatList();
  renders.chats += 1;
  return null;
}
function NoticesProbe() {
  api.notices = useNotices();
  renders.notices += 1;
  return null;
}
// a screen that shows only the open chat's title, as the window's frame does
function TitleProbe() {
  api.title = useChatListPick((v) => v.activeChatSession?.title ?? null);
  renders.title += 1;
  return null;
}
function ActionsProbe() {
  api.actions = useChatListActions();
  renders.actions += 1;
  return null;
}
function ShellProbe() {
  api.shell = useShell();
  renders.shell += 1;
  return null;
}

let root: Root | null = null;

beforeEach(async () => {
  localStorage.clear();
  localStorage.setItem(
    "velquin_desktop_state",
    JSON.stringify({ step: "workspace", mode: "normal", user: { id: "u1", email: "a@b" }, authSession: null }),
  );
  await act(async () => {
    root = createRoot(document.createElement("div"));
    root.render(
      <AppProvider>
        <AuthProbe />
        <SettingsProbe />
        <ChatsProbe />
        <NoticesProbe />
        <ShellProbe />
        <TitleProbe />
        <ActionsProbe />
      </AppProvider>,
    );
  });
});
afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
});

describe("one provider per concern", () => {
  const cases: Array<[string, () => void, keyof typeof renders]> = [
    ["a notice", () => api.notices!.notify("Привет"), "notices"],
    ["a setting", () => api.settings!.updateSetting("general.language", "en"), "settings"],
    ["a new project", () => void api.chats!.createProject("Проект"), "chats"],
    ["the settings section", () => api.shell!.setSettingsSection("privacy"), "shell"],
    ["the mode", () => api.auth!.setMode("advanced"), "auth"],
  ];
  it.each(cases)("%s re-renders only the screens that read it", async (_name, change, owner) => {
    const before = { ...renders };
    await act(async () => change());
    const grown = (Object.keys(renders) as Array<keyof typeof renders>).filter((k) => renders[k] !== before[k]);
    expect(grown).toEqual([owner]);
  });

  it("keeps each concern's state where its readers find it", async () => {
    await act(async () => {
      api.notices!.notify("Привет", "мир", "error");
      api.settings!.updateSetting("general.language", "en");
      api.chats!.createProject("Проект");
    });
    expect(api.notices!.notices).toMatchObject([{ title: "Привет", description: "мир", tone: "error" }]);
    expect(api.settings!.language).toBe("en");
    expect(api.chats!.projects.map((p) => p.name)).toEqual(["Проект"]);
    expect(api.auth!.accountKey).toBe("u1");
  });

  it("shows the core's refusal to drop the sign-in on sign-out", async () => {
    window.velquinDesktop = {
      forgetAuthSession: async () => null,
      deleteSecret: async () => Promise.reject("secure store: locked"),
    };
    try {
      await act(async () => api.auth!.signOut());
      expect(api.auth!.user).toBeNull();
      expect(api.notices!.notices).toMatchObject([{ title: "secure store: locked", tone: "error" }]);
    } finally {
      delete window.velquinDesktop;
    }
  });
});

describe("a send in the open chat", () => {
  const grew = async (change: () => void) => {
    const before = { ...renders };
    await act(async () => change());
    return (Object.keys(renders) as Array<keyof typeof renders>).filter((k) => renders[k] !== before[k]);
  };

  it("moves the chat to the top for the list's readers alone; a new title reaches the title's readers too", async () => {
    await act(async () => api.actions!.commitChatSession("chat-1-aaa", { title: "Кофе" }));
    await act(async () => api.actions!.commitChatSession("chat-2-bbb", { title: "Чай" }));
    await act(async () => api.actions!.selectChatSession("chat-1-aaa"));
    expect([api.chats!.chatSessions[0].id, api.title]).toEqual(["chat-2-bbb", "Кофе"]);

    // a later question: the chat is touched and moves up, its title stays
    expect(await grew(() => api.actions!.commitChatSession("chat-1-aaa", { modelId: "m" }))).toEqual(["chats"]);
    expect(api.chats!.chatSessions.map((s) => s.id)).toEqual(["chat-1-aaa", "chat-2-bbb"]);
    expect(api.actions!.current().activeChatSession?.modelId).toBe("m");

    expect(await grew(() => api.actions!.updateChatSession("chat-1-aaa", { title: "Кофе без сахара" }))).toEqual(["chats", "title"]);
    expect(api.title).toBe("Кофе без сахара");
    // what is stored follows at once, as before
    const stored = JSON.parse(localStorage.getItem("velquin_desktop_chat_sessions_v1:u1") ?? "{}") as { sessions: Array<{ id: string; title: string }> };
    expect(stored.sessions.find((s) => s.id === "chat-1-aaa")?.title).toBe("Кофе без сахара");
  });
});

describe("the chat list in two tabs", () => {
  const key = "velquin_desktop_chat_sessions_v1:u1";
  const stored = () => JSON.parse(localStorage.getItem(key) ?? "{}") as { sessions?: Array<{ id: string; title?: string }> };
  const otherTabWrites = async (sessions: unknown[]) => {
    const value = JSON.stringify({ activeChatId: "chat-9-zzz", sessions });
    localStorage.setItem(key, value);
    await act(async () => window.dispatchEvent(new StorageEvent("storage", { key, newValue: value, storageArea: localStorage })));
    return value;
  };

  it("keeps this tab's chats when another tab saves a list that never had them, and takes the other tab's", async () => {
    await act(async () => api.chats!.commitChatSession("chat-1-aaa", { title: "здесь" }));
    const mine = stored().sessions!.find((s) => s.id === "chat-1-aaa")!;
    // the other tab started its own chat from a list read before this tab's chat existed
    await otherTabWrites([{ ...mine, id: "chat-2-bbb", title: "там" }]);
    expect(api.chats!.chatSessions.map((s) => s.id).sort()).toEqual(["chat-1-aaa", "chat-2-bbb"]);
    expect(stored().sessions!.map((s) => s.id).sort()).toEqual(["chat-1-aaa", "chat-2-bbb"]);
    // a rename there is taken here, and a list taken unchanged is not written back
    const theirs = await otherTabWrites(stored().sessions!.map((s) => (s.id === "chat-2-bbb" ? { ...s, title: "там, переименован" } : s)));
    expect(api.chats!.chatSessions.find((s) => s.id === "chat-2-bbb")?.title).toBe("там, переименован");
    expect(localStorage.getItem(key)).toBe(theirs);
  });
});

describe("a chat deleted for good", () => {
  it("takes its unsent text with it, and leaves the other chats' texts", async () => {
    const { composerDrafts } = await import("../chat/composer/drafts");
    const { draftKey } = await import("../attachments");
    await act(async () => api.chats!.commitChatSession("chat-1-aaa", { title: "уходит" }));
    await act(async () => api.chats!.commitChatSession("chat-2-bbb", { title: "остаётся" }));
    composerDrafts.change(draftKey("u1", "chat-1-aaa"), "недописанный вопрос");
    composerDrafts.change(draftKey("u1", "chat-2-bbb"), "другой вопрос");
    composerDrafts.flush();
    await act(async () => api.chats!.trashChatSession("chat-1-aaa"));
    await act(async () => api.chats!.deleteChatSession("chat-1-aaa"));
    const drafts = Object.keys(localStorage).filter((k) => k.startsWith("velquin-desktop.composer-draft."));
    expect(drafts).toEqual(["velquin-desktop.composer-draft." + draftKey("u1", "chat-2-bbb")]);
  });
});

describe("a reload", () => {
  const reload = async () => {
    await act(async () => root?.unmount());
    await act(async () => {
      root = createRoot(document.createElement("div"));
      root.render(
        <AppProvider>
          <ShellProbe />
        </AppProvider>,
      );
    });
  };
  const stored = () => JSON.parse(localStorage.getItem("velquin-desktop.work-shell.v1") ?? "{}").view;

  it("keeps the open view however often the page is reloaded", async () => {
    await act(async () => api.shell!.setActiveView("draw"));
    for (let i = 0; i < 3; i++) {
      await reload();
      expect([api.shell!.activeView, stored()]).toEqual(["draw", "draw"]);
    }
  });
});
