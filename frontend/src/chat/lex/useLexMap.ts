// One project's map for a view: read through the bridge, read again whenever any writer changes it,
// and a person's changes appended through the page's one queue of record writes.
import { useCallback, useEffect, useMemo, useState } from "react";
import { errorText, member } from "../../bridge/bridge";
import { foldJournal, type Folded, type LexRecord } from "../../tools/servers/lexJournal";
import { LEX_CHANGED_EVENT, lexUserWrite, lexViewWrite, readLexRecord, type LexBridge, type LexViewState } from "../../tools/servers/lexServer";
import { chatToolStates } from "../session/toolStates";

export interface LexMapState {
  record: LexRecord | null;
  folded: Folded | null;
  error: string | null;
  write: (type: string, body: Record<string, unknown>) => Promise<string | null>;
  // remembers a view's orientation or focus in the record; a failure only loses the memory
  saveView: (key: string, change: LexViewState) => void;
}

// the store's two commands, when this host has them
export const lexBridge = (): LexBridge | null => {
  const read = member("lexStoreRead");
  const write = member("lexStoreWrite");
  return read && write ? { lexStoreRead: read, lexStoreWrite: write } : null;
};

export function useLexMap(account: string | null, folder: string | null): LexMapState {
  const [record, setRecord] = useState<LexRecord | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [tick, setTick] = useState(0);
  useEffect(() => {
    const bridge = lexBridge();
    setRecord(null);
    if (!folder) return setError("Выберите папку проекта, чтобы увидеть его карту.");
    if (!bridge || !account) return setError("Карта проекта доступна только в приложении после входа.");
    let live = true;
    readLexRecord(bridge, account, folder).then(
      (r) => {
        if (!live) return;
        setRecord(r);
        setError(null);
      },
      (e: unknown) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [account, folder, tick]);
  useEffect(() => {
    const changed = (event: Event) => {
      const projectId = (event as CustomEvent<{ projectId?: string }>).detail?.projectId;
      if (!projectId || projectId === folder) setTick((n) => n + 1);
    };
    window.addEventListener(LEX_CHANGED_EVENT, changed);
    return () => window.removeEventListener(LEX_CHANGED_EVENT, changed);
  }, [folder]);
  const write = useCallback(
    async (type: string, body: Record<string, unknown>) => {
      const bridge = lexBridge();
      if (!bridge || !account || !folder) return "Карта проекта доступна только в приложении после входа.";
      try {
        const result = await lexUserWrite(bridge, { account, folder, queue: chatToolStates.recordQueue }, type, body);
        return result.ok ? null : result.text;
      } catch (e) {
        return errorText(e);
      }
    },
    [account, folder],
  );
  const saveView = useCallback(
    (key: string, change: LexViewState) => {
      const bridge = lexBridge();
      if (!bridge || !account || !folder) return;
      lexViewWrite(bridge, { account, folder, queue: chatToolStates.recordQueue }, key, change).catch(() => undefined);
    },
    [account, folder],
  );
  const folded = useMemo(() => (record ? foldJournal(record) : null), [record]);
  return { record, folded, error, write, saveView };
}
