// A run's journal (its turns and evidence) as the client holds it: a snapshot shows only the newest
// part of a long journal, and the rest is read page by page, each page only once.
import { AgentError } from "./agentError";
import type { KernelChannel, Scope } from "./kernelChannel";
import type { RunSnapshot } from "./runProjection";

export interface HistoryJournal {
  runId?: string;
  turns: unknown[];
  evidence: unknown[];
}

export const emptyJournal = (): HistoryJournal => ({ turns: [], evidence: [] });

// Turns never change once written. Evidence does only where an unclear effect is reconciled later,
// so from the first such item on it is read again every time.
function settledPrefix(kind: "turns" | "evidence", items: unknown[]): unknown[] {
  if (kind === "turns") return items;
  const open = items.findIndex((e) => (e as { receipt?: { status?: unknown } } | null)?.receipt?.status === "outcome_unknown");
  return open === -1 ? items : items.slice(0, open);
}

/** The run with its whole journal. With a kept journal, what earlier snapshots and pages showed is not read again. */
export async function completeJournal(kernel: KernelChannel, scope: Scope, run: RunSnapshot, kept?: HistoryJournal): Promise<RunSnapshot> {
  const window = run?.history as { turnOffset?: number; turnTotal?: number; evidenceOffset?: number; evidenceTotal?: number } | null | undefined;
  if (kept && run && kept.runId !== run.id) Object.assign(kept, emptyJournal(), { runId: run.id });
  const keep = (kind: "turns" | "evidence", items: unknown[]) => {
    const settled = settledPrefix(kind, items);
    if (kept && settled.length > kept[kind].length) kept[kind] = settled;
  };
  if (!window) {
    if (kept && run) {
      keep("turns", run.turns ?? []);
      keep("evidence", run.evidence ?? []);
    }
    return run;
  }
  const older = async (kind: "turns" | "evidence", offset: number, total: number): Promise<unknown[]> => {
    const items: unknown[] = kept ? kept[kind].slice(0, offset) : [];
    while (items.length < offset) {
      const at = items.length;
      const page = (await kernel.command({ command: "History", scope, runId: run.id, kind, offset: at, limit: 32 })) as Record<string, any>;
      const got = Array.isArray(page?.items) ? page.items : [];
      if (
        page?.version !== 1 || page.runId !== run.id || page.kind !== kind || page.offset !== at || !(page.total >= total) ||
        !(page.revision >= (run.revision ?? 0)) || got.length < 1 || got.length > 32 || page.nextOffset !== at + got.length
      ) {
        throw new AgentError("invalid_kernel_response", "Ядро вернуло неполный журнал задачи.");
      }
      items.push(...got.slice(0, offset - at));
    }
    const all = [...items, ...(run[kind] ?? [])];
    keep(kind, all);
    return all;
  };
  const turnOffset = window.turnOffset ?? 0;
  const evidenceOffset = window.evidenceOffset ?? 0;
  // the two kinds are read independently, so their pages go out together
  const [turns, evidence] = await Promise.all([
    older("turns", turnOffset, window.turnTotal ?? turnOffset + run.turns.length),
    older("evidence", evidenceOffset, window.evidenceTotal ?? evidenceOffset + run.evidence.length),
  ]);
  return { ...run, turns: turns as RunSnapshot["turns"], evidence: evidence as RunSnapshot["evidence"], history: null };
}

/** The run and its whole journal as the kernel has it now. */
export async function snapshotWithJournal(kernel: KernelChannel, scope: Scope, runId: string | undefined, kept?: HistoryJournal): Promise<RunSnapshot> {
  return completeJournal(kernel, scope, (await kernel.command({ command: "Snapshot", scope, runId })) as RunSnapshot, kept);
}
