import { createContext, useCallback, useContext, useMemo, useRef, useState, type ReactNode } from "react";

export interface Notice {
  id: number;
  title: string;
  description?: string;
  tone?: "notice" | "error";
}

export interface NoticeContextValue {
  notices: Notice[];
  notify(title: string, description?: string, tone?: "notice" | "error"): void;
  dismissNotice(id: number): void;
}

const Ctx = createContext<NoticeContextValue | null>(null);

export function useNotices(): NoticeContextValue {
  const value = useContext(Ctx);
  if (!value) throw new Error("useNotices outside the notice provider");
  return value;
}

export function NoticeProvider({ children }: { children: ReactNode }) {
  const [notices, setNotices] = useState<Notice[]>([]);
  const noticeId = useRef(0);
  const notify = useCallback((title: string, description?: string, tone?: "notice" | "error") => {
    noticeId.current += 1;
    const id = noticeId.current;
    setNotices((list) => [{ id, title, description, tone }, ...list].slice(0, 20));
  }, []);
  const dismissNotice = useCallback((id: number) => setNotices((list) => list.filter((n) => n.id !== id)), []);
  const value = useMemo(() => ({ notices, notify, dismissNotice }), [notices, notify, dismissNotice]);
  return <Ctx.Provider value={value}>{children}</Ctx.Provider>;
}
