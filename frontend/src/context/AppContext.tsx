// The application's state, one provider per concern so that a change in one leaves the screens
// that read only the others alone. Inner providers read the outer ones: the auth provider needs
// notices and the shell, settings and the chat list need the signed-in account.
import type { ReactNode } from "react";
import { AuthProvider } from "./AuthContext";
import { ChatListProvider } from "./ChatListContext";
import { NoticeProvider } from "./NoticeContext";
import { SettingsProvider } from "./SettingsContext";
import { ShellProvider } from "./ShellContext";

export { useAuth } from "./AuthContext";
export { useChatList, useChatListActions, useChatListPick, type ChatListView } from "./ChatListContext";
export { useNotices, type Notice } from "./NoticeContext";
export { useSettings } from "./SettingsContext";
export { useShell } from "./ShellContext";

export function AppProvider({ children }: { children: ReactNode }) {
  return (
    <NoticeProvider>
      <ShellProvider>
        <AuthProvider>
          <SettingsProvider>
            <ChatListProvider>{children}</ChatListProvider>
          </SettingsProvider>
        </AuthProvider>
      </ShellProvider>
    </NoticeProvider>
  );
}
