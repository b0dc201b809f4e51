// The sync of a notes or boards view with the cloud: on opening and on request, while signed in and
// the kind's sync is on. Copies made of the other side's versions are posted as conflict notices.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../../bridge/bridge";
import { useAuth, useSettings } from "../../context/AppContext";
import { showNotice } from "../../notifications/figureNotices";
import type { StoredRecord } from "../../records/recordStore";
import type { CloudAuth } from "../../records/recordSync";
import { getSettingPath } from "../../settings/settings";
import { useCloudAuth } from "../useCloudAuth";

export type SyncState = { phase: "idle" | "off" | "signed-out" | "running" | "done" } | { phase: "failed"; message: string };

export interface MaterialSyncKind {
  setting: "sync.notes" | "sync.draw";
  sync(account: string | null, auth: CloudAuth | null): Promise<StoredRecord[]>;
  conflictTitle: string;
  /** The notice's text, with the copy's title for {title}. */
  conflictText: string;
}

export function useMaterialSync(kind: MaterialSyncKind, account: string | null, open: (id: string) => void, changed: () => void) {
  const { settings } = useSettings();
  const enabled = getSettingPath(settings, kind.setting) !== false;
  // the session arrives after the view may have opened: a sync waits for it
  const signedIn = !!useAuth().authSession;
  const [state, setState] = useState<SyncState>({ phase: "idle" });
  const auth = useRef(useCloudAuth());
  auth.current = useCloudAuth();
  const hooks = useRef({ open, changed });
  hooks.current = { open, changed };
  const running = useRef(false);
  // asked again while a sync runs (the session came meanwhile): one more runs after it, or the
  // first one's "signed out" would stay on screen for a signed-in user
  const again = useRef(false);
  const rerun = useRef<() => void>(() => {});

  const run = useCallback(async () => {
    if (!enabled) return setState({ phase: "off" });
    if (running.current) {
      again.current = true;
      return;
    }
    running.current = true;
    setState({ phase: "running" });
    try {
      const session = await auth.current();
      if (!session) return setState({ phase: "signed-out" });
      const copies = await kind.sync(account, session);
      for (const copy of copies) {
        const id = copy.id as string;
        showNotice({
          kind: "conflict",
          title: kind.conflictTitle,
          text: kind.conflictText.replace("{title}", String(copy.title ?? copy.name ?? "")),
          key: `${kind.setting}-conflict-${String(copy.conflictOf)}`,
          actions: [{ label: "Открыть копию", run: () => hooks.current.open(id) }],
        });
      }
      setState({ phase: "done" });
    } catch (e) {
      setState({ phase: "failed", message: errorText(e) });
    } finally {
      running.current = false;
      hooks.current.changed();
      if (again.current) {
        again.current = false;
        rerun.current();
      }
    }
  }, [enabled, kind, account]);
  rerun.current = () => void run();

  useEffect(() => {
    void run();
  }, [run, signedIn]);

  return { state, run };
}

export function syncLabel(state: SyncState): string {
  switch (state.phase) {
    case "running":
      return "Синхронизация…";
    case "done":
      return "Синхронизировано";
    case "off":
      return "Только на этом устройстве";
    case "signed-out":
      return "Синхронизация — после входа в аккаунт";
    case "failed":
      return `Не удалось синхронизировать: ${state.message}`;
    default:
      return "";
  }
}
