// A run passing from one page to the next: the words its cut model step had shown, which the core
// keeps (and this page holds where it cut the step itself), shown again until the step asked anew has
// said as much; and the taking over of a live run whose executor is gone.
import type { KernelChannel, Scope } from "./kernelChannel";
import type { RunSnapshot } from "./runProjection";
import type { StepOutput } from "./stepOutput";
import type { KeptWords, StepWordsKeeper } from "./stepWords";
import { snapshotWithJournal } from "./runJournal";

/** A model step streaming into the chat, and whether the kernel has heard how it ended. */
export interface ShownStep {
  told: boolean;
  workId?: string;
  out?: StepOutput;
  signal?: AbortSignal;
  /** Its words on their way to the core. */
  words?: StepWordsKeeper;
}

/** What a run driven here shows of its streaming steps. */
export interface ShowingRun {
  runId?: string;
  shownSteps?: Map<string, StepOutput>;
  broken?: boolean;
}

/** Whether the run holds the step's words already: the kernel had the step's own completion. */
const heldByRun = (run: RunSnapshot, kept: KeptWords) => run.turns.some((t) => (t as { workId?: unknown }).workId === kept.workId);

export class KeptSteps {
  // by run: the words of its step that was cut before the kernel heard how it ended
  private kept = new Map<string, KeptWords>();

  /** Keeps the words the core had of the run's cut step, unless the run holds them; whether it kept them. */
  hold(run: RunSnapshot, kept: KeptWords): boolean {
    if (heldByRun(run, kept)) return false;
    this.kept.set(run.id, kept);
    return true;
  }

  /** The words the run's cut step had shown, for the step that asks it again; none once the run holds them. */
  take(run: RunSnapshot): KeptWords | undefined {
    const kept = this.kept.get(run.id);
    this.kept.delete(run.id);
    return kept && !heldByRun(run, kept) ? kept : undefined;
  }

  forget(runId: string): void {
    this.kept.delete(runId);
  }

  keep(run: ShowingRun, workId: string, out: StepOutput): void {
    const parts = out.shownParts();
    if (run.runId && parts.length) this.kept.set(run.runId, { workId, parts });
  }

  /** The run leaves this client before its steps have ended: what they had shown stays in hand. */
  keepAll(run: ShowingRun): void {
    for (const [workId, out] of run.shownSteps ?? []) this.keep(run, workId, out);
  }

  /**
   * A step whose end the kernel never heard of (its requests were cut off as the page went away, or
   * the driver failed under it) leaves what it had shown for the step that asks it again; one stopped
   * or steered on purpose, or whose end the kernel has, leaves nothing.
   */
  leave(run: ShowingRun, shown: ShownStep): void {
    if (!shown.out || !shown.workId) return;
    run.shownSteps?.delete(shown.workId);
    const deliberate = shown.signal?.aborted === true && !run.broken;
    if (!shown.told && !deliberate) {
      this.keep(run, shown.workId, shown.out);
      void shown.words?.flush();
      return;
    }
    // the run holds the step's words now, or nobody needs them
    void shown.words?.forget();
    if (run.runId && this.kept.get(run.runId)?.workId === shown.workId) this.kept.delete(run.runId);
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
export async function takeOver(kernel: KernelChannel, scope: Scope, run: RunSnapshot): Promise<RunSnapshot> {
  await kernel.own(scope, "Recover", { runId: run.id });
  return snapshotWithJournal(kernel, scope, run.id);
}
