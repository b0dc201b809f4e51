// When each executor last spoke to the service. An executor is a page of the front end that drives runs
// and polls for their work several times a second; one that has gone quiet has gone (the page was
// reloaded or closed), and another may take its runs over.
const KEPT = 256;

export class ExecutorTimes {
  constructor() {
    this.times = new Map();
    // runs whose holder said it left (its page went away), with the epoch it held them in
    this.released = new Map();
  }

  release(runId, epoch) {
    this.released.delete(runId);
    this.released.set(runId, epoch);
    while (this.released.size > KEPT) this.released.delete(this.released.keys().next().value);
  }

  // The holder acts on the run again (a page the back-forward cache brought back): it has not left.
  resume(runId, epoch) {
    if (this.released.get(runId) === epoch) this.released.delete(runId);
  }

  releasedIn(runId, epoch) {
    return this.released.get(runId) === epoch;
  }

  seen(executorId, now) {
    this.times.delete(executorId);
    this.times.set(executorId, now);
    // the oldest first: a Map keeps the order of insertion
    while (this.times.size > KEPT) this.times.delete(this.times.keys().next().value);
  }

  // After a sleep every executor slept too; none counts as gone for that.
  wake(now) {
    for (const id of this.times.keys()) this.times.set(id, now);
  }

  active(executorId, now, silenceMs) {
    const at = this.times.get(executorId);
    return at !== undefined && now - at < silenceMs;
  }
}
