// "Продолжить задачу" on a run that stopped at its limits: raised limits at once, or the dialog.
import { useCallback, useState, type ReactNode } from "react";
import { isContinueRequest } from "../../agent/agent";
import type { ChatMessage } from "../session/history";
import type { ChatSessionController, TurnInputs } from "../session/sessionController";
import { LimitsDialog } from "./LimitsDialog";
import { diagnosticsOn, pausedAtLimit, resumePlan, type Binding, type LimitsRecord, type Usage } from "./limits";

export interface LimitResumeDeps {
  controller: ChatSessionController;
  /** The answer whose run stopped at its limits (`limitStoppedAnswer`). */
  stopped: ChatMessage | null;
  inputs: () => TurnInputs | null;
  binding: Binding;
  /** The kernel's record of a run, for its execution when the answer does not carry it. */
  snapshot: (runId: string) => Promise<unknown>;
  onError: (text: string) => void;
}

/** The newest answer with a kernel run, when that run stopped at its limits. */
export function limitStoppedAnswer(messages: readonly ChatMessage[]): ChatMessage | null {
  for (let i = messages.length - 1; i >= 0; i--) {
    if (messages[i].role !== "assistant") continue;
    const run = messages[i].agentRun as { runId?: unknown } | undefined;
    return run && typeof run.runId === "string" && pausedAtLimit(run) ? messages[i] : null;
  }
  return null;
}

export function useLimitResume({ controller, stopped, inputs, binding, snapshot, onError }: LimitResumeDeps) {
  const [ask, setAsk] = useState<{ messageId: string; budget: LimitsRecord; used: Usage } | null>(null);

  /** null when the text is not a continue request for such a run: the ordinary send goes on. */
  const continueAtLimit = useCallback(
    async (text: string): Promise<boolean | null> => {
      if (!stopped || !isContinueRequest(text)) return null;
      const run = stopped.agentRun as { runId: string; execution?: unknown };
      let execution = run.execution;
      if (!execution) {
        try {
          execution = ((await snapshot(run.runId)) as { execution?: unknown } | null)?.execution;
        } catch (e) {
          onError("Не удалось прочитать состояние агента: " + (e instanceof Error ? e.message : String(e)));
          return false;
        }
      }
      const plan = resumePlan(execution, binding, diagnosticsOn());
      if (plan.kind === "resume") return controller.resume(stopped.id, plan.budget, inputs());
      setAsk({ messageId: stopped.id, budget: plan.budget, used: plan.used });
      return false;
    },
    [stopped, snapshot, binding, controller, inputs, onError],
  );

  const dialog: ReactNode = ask ? (
    <LimitsDialog
      key={ask.messageId}
      open
      budget={ask.budget}
      used={ask.used}
      binding={binding}
      onSave={async (record) => {
        if (!(await controller.resume(ask.messageId, record, inputs()))) throw new Error(controller.getState().error || "Не удалось сохранить лимиты.");
      }}
      onClose={() => setAsk(null)}
    />
  ) : null;

  return { atLimit: !!stopped, continueAtLimit, dialog };
}
