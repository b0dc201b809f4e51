// The chat's project context for its turns: AGENTS.md is read when the chat's folder changes, never
// per send or per token, and the root listing is taken by the turn that needs it.
import { useEffect, useMemo, useRef } from "react";
import { errorText, member } from "../../bridge/bridge";
import { projectContext, type ProjectContext } from "../../agent/agent";
import { lexPlanSummary, lexRecordId } from "../../tools/servers/lexServer";
import { lexBridge } from "../lex/useLexMap";

export function useProjectContext(folder: string | null, onError: (message: string) => void, account: string | null = null): ProjectContext {
  const report = useRef(onError);
  report.current = onError;
  const accountNow = useRef(account);
  accountNow.current = account;
  const context = useMemo(
    () =>
      projectContext(
        () => ({ readProjectInstructions: member("readProjectInstructions"), projectListDir: member("projectListDir") }),
        (_folder, error) => report.current(errorText(error)),
        async (folder) => {
          const bridge = lexBridge();
          return bridge && accountNow.current ? lexPlanSummary(bridge, accountNow.current, folder) : undefined;
        },
      ),
    [],
  );
  useEffect(() => {
    if (!folder) return;
    void context.refresh(folder);
    // the folder's map id is a digest, which WebKit answers only once the page's task is done: worked
    // out now, a first send reads the map beside the folder's listing instead of after it
    void lexRecordId(folder).catch(() => undefined);
  }, [context, folder]);
  return context;
}
