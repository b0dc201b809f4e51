// The helpers running in this process, by the work item they carry out. A helper outlives the command
// that started it; a later command for the same work waits for it again.
export class HelperRuns {
  constructor() {
    this.running = new Map();
  }

  has(workId) {
    return this.running.has(workId);
  }

  start(workId, body) {
    const done = Promise.resolve().then(body).catch(() => {}).finally(() => this.running.delete(workId));
    this.running.set(workId, done);
  }

  // True when the helper ended within `ms` (or was not running).
  async wait(workId, ms) {
    const done = this.running.get(workId);
    if (!done) return true;
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(() => resolve(false), ms); });
    const ended = await Promise.race([done.then(() => true), late]);
    clearTimeout(timer);
    return ended;
  }

  all() {
    return [...this.running.values()];
  }
}
