// Where the user is inside the workspace: the work shell's view, the open note and settings section.
import { createContext, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { createWorkShell, type WorkShell, type WorkShellStore } from "../shell/workShell";
import { countUsage } from "./usage";

export interface ShellContextValue {
  workShell: WorkShellStore;
  shell: WorkShell;
  activeView: string;
  setActiveView(view: string): void;
  activeNote: string | null;
  setActiveNote(id: string | null): void;
  settingsSection: string;
  setSettingsSection(section: string): void;
}

const Ctx = createContext<ShellContextValue | null>(null);

export function useShell(): ShellContextValue {
  const value = useContext(Ctx);
  if (!value) throw new Error("useShell outside the shell provider");
  return value;
}

export function ShellProvider({ children }: { children: ReactNode }) {
  const [workShell] = useState(() => createWorkShell());
  const [shell, setShell] = useState(workShell.get());
  // what the providers below changed before this subscribed is taken too
  useEffect(() => {
    setShell(workShell.get());
    return workShell.subscribe(setShell);
  }, [workShell]);
  useEffect(() => countUsage("views", shell.view), [shell.view]);
  const [activeNote, setActiveNote] = useState<string | null>(null);
  const [settingsSection, setSettingsSection] = useState("general");
  const value = useMemo(
    () => ({
      workShell,
      shell,
      activeView: shell.view,
      setActiveView: workShell.setView,
      activeNote,
      setActiveNote,
      settingsSection,
      setSettingsSection,
    }),
    [workShell, shell, activeNote, settingsSection],
  );
  return <Ctx.Provider value={value}>{children}</Ctx.Provider>;
}
