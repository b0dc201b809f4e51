// A run passing from one page to the next: what the model steps a page cut had shown, kept until the
// run holds it, and the taking over of a live run whose executor is gone.
import type { CutStep } from "./executorHandover";
import type { KernelChannel, Scope } from "./kernelChannel";
import type { RunSnapshot } from "./runProjection";
import type { StepOutput } from "./stepOutput";
import { snapshotWithJournal } from "./runJournal";
import { controlPhaseOf } from "./taskControl";
import { canonical, steeringRevision } from "./runState";

/** A model step streaming into the chat, and whether the kernel has heard how it ended. */
export interface ShownStep {
  told: boolean;
  workId?: string;
  out?: StepOutput;
  signal?: AbortSignal;
}

/** What a run driven here shows of its streaming steps. */
export interface ShowingRun {
  runId?: string;
  shownSteps?: Map<string, StepOutput>;
  broken?: boolean;
}

export class CutSteps {
  // what this tab's previous page had shown of the steps its reload cut, by run: kept when the run is taken back
  private cuts: Map<string, CutStep>;

  constructor(steps: CutStep[] = []) {
    this.cuts = new Map(steps.map((step) => [step.runId, step]));
  }

  add(steps: CutStep[]): void {
    for (const step of steps) this.cuts.set(step.runId, step);
  }

  get(runId: string): CutStep | undefined {
    return this.cuts.get(runId);
  }

  forget(runId: string): void {
    this.cuts.delete(runId);
  }

  /**
   * What the model steps streaming now have shown, for the page that takes over after a reload, and
   * what an earlier page's cut steps had shown where this page has not kept it yet.
   */
  shown(runs: Iterable<ShowingRun>): CutStep[] {
    const steps: CutStep[] = [];
    for (const active of runs) {
      for (const [workId, out] of active.shownSteps ?? []) {
        const parts = out.shownParts();
        if (active.runId && parts.length) steps.push({ runId: active.runId, workId, parts });
      }
    }
    for (const cut of this.cuts.values()) if (!steps.some((s) => s.runId === cut.runId)) steps.push(cut);
    return steps;
  }

  keep(run: ShowingRun, workId: string, out: StepOutput): void {
    const parts = out.shownParts();
    if (run.runId && parts.length) this.cuts.set(run.runId, { runId: run.runId, workId, parts });
  }

  /** The run leaves this client before its steps have ended: what they had shown stays in hand. */
  keepAll(run: ShowingRun): void {
    for (const [workId, out] of run.shownSteps ?? []) this.keep(run, workId, out);
  }

  /**
   * A step whose end the kernel never heard of (its requests were cut off as the page went away, or
   * the driver failed under it) leaves what it had shown for the page that takes the run back; one
   * stopped or steered on purpose, or whose end the kernel has, leaves nothing.
   */
  leave(run: ShowingRun, shown: ShownStep): void {
    if (!shown.out || !shown.workId) return;
    run.shownSteps?.delete(shown.workId);
    const deliberate = shown.signal?.aborted === true && !run.broken;
    if (!shown.told && !deliberate) this.keep(run, shown.workId, shown.out);
    else if (run.runId && this.cuts.get(run.runId)?.workId === shown.workId) this.cuts.delete(run.runId);
  }
}

export function owns(kernel: KernelChannel, run: RunSnapshot): boolean {
  return (run as { executorId?: unknown }).executorId === kernel.executorId && ["queued", "running"].includes(run.state);
}

/**
 * Attaches to a live run: the kernel gives it to this page when nobody holds it, when it is this
 * tab's own (a reloaded page) or once its holder has gone quiet, in a new epoch; otherwise the run as
 * it stands, its holder another page.
 */
export async function takeOver(kernel: KernelChannel, cuts: CutSteps, scope: Scope, run: RunSnapshot): Promise<RunSnapshot> {
  await kernel.own(scope, "Recover", { runId: run.id });
  const taken = await snapshotWithJournal(kernel, scope, run.id);
  return keepCutStep(kernel, cuts, scope, taken);
}

/**
 * A run this tab's previous page was streaming when it reloaded: what its cut step had shown becomes
 * a turn of the run (the model step the kernel opened again is completed with it), so the answer
 * shows it at once, and the next step goes on from it instead of asking the whole answer again.
 */
async function keepCutStep(kernel: KernelChannel, cuts: CutSteps, scope: Scope, run: RunSnapshot): Promise<RunSnapshot> {
  const cut = cuts.get(run.id);
  if (!cut || !owns(kernel, run)) return run;
  // kept until it is in the run, so that a page that goes away meanwhile hands it on again
  const drop = () => cuts.forget(run.id);
  // the step's own completion reached the kernel before the page went (nothing was cut), or a page
  // that left before it could say so kept the words already
  const kept = (t: RunSnapshot["turns"][number]) =>
    (t as { workId?: unknown }).workId === cut.workId || ((t as { reason?: unknown }).reason === "executor_lost" && canonical(t.parts) === canonical(cut.parts));
  if (run.turns.some(kept)) return drop(), run;
  const epoch = run.epoch ?? 0;
  const { work } = (await kernel.own(scope, "Work", { runId: run.id }, epoch)) as { work?: Array<Record<string, any>> };
  const step = (work ?? []).find((item) => item.kind === "model" && item.run?.id === run.id);
  if (!step || controlPhaseOf(step.run as RunSnapshot) || steeringRevision(step.run as RunSnapshot) !== steeringRevision(run)) return drop(), run;
  if (!(await kernel.own(scope, "Claim", { workId: step.id }, epoch)).claimed) return drop(), run;
  const result = { kind: "turn", disposition: "continue", reason: "executor_lost", continuation: "text", parts: cut.parts };
  await kernel.own(scope, "Complete", { workId: step.id, result }, epoch);
  drop();
  return snapshotWithJournal(kernel, scope, run.id);
}
