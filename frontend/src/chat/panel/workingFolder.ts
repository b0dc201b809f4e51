// The folder a chat works in: its project's, else a folder of its own that the core prepares.
import { useEffect, useState } from "react";
import { member } from "../../bridge/bridge";

export interface WorkingFolder {
  chatId: string;
  path: string | null;
  error: string | null;
  pending: boolean;
}

export function useWorkingFolder(account: string | null, chatId: string, projectPath: string | null): WorkingFolder {
  // until the core has answered, a chat without a project has a folder on its way, not none
  const [state, setState] = useState<WorkingFolder>(() => ({
    chatId,
    path: projectPath,
    error: null,
    pending: !projectPath,
  }));
  useEffect(() => {
    if (projectPath) {
      setState({ chatId, path: projectPath, error: null, pending: false });
      return;
    }
    const ensure = member("chatWorkspaceEnsure");
    if (!account || !ensure) {
      setState({ chatId, path: null, error: null, pending: false });
      return;
    }
    let live = true;
    setState({ chatId, path: null, error: null, pending: true });
    Promise.resolve(ensure(account, chatId))
      .then((r: unknown) => {
        const path = typeof r === "string" ? r : typeof (r as { path?: unknown })?.path === "string" ? (r as { path: string }).path : null;
        if (live) setState({ chatId, path, error: null, pending: false });
      })
      .catch(() => {
        if (live)
          setState({
            chatId,
            path: null,
            error: "Не удалось подготовить папку чата. Выберите папку проекта или повторите открытие чата.",
            pending: false,
          });
      });
    return () => {
      live = false;
    };
  }, [account, chatId, projectPath]);
  return state.chatId === chatId ? state : { chatId, path: null, error: null, pending: true };
}
