import { encodeCanonical } from './frames.mjs';

// Requests to the core over the same pipes. Each gets one reply; a reply that is late, malformed or
// missing fails only the operation that asked.
export class NativeClient {
  constructor(writeLine, timeoutMs) {
    this.writeLine = writeLine;
    this.timeoutMs = timeoutMs;
    this.next = 1;
    this.waiting = new Map();
  }

  // A command waits at most the client's time; the service's own helpers may wait longer.
  request(method, payload, timeoutMs = this.timeoutMs) {
    const nativeId = this.next;
    this.next += 1;
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.waiting.delete(nativeId);
        resolve({ error: 'native_timeout' });
      }, timeoutMs);
      this.waiting.set(nativeId, { resolve, timer });
      this.writeLine(encodeCanonical({ method, nativeId, payload: payload ?? null }));
    });
  }

  // For requests whose answer changes nothing here.
  notify(method, payload) {
    this.request(method, payload).catch(() => {});
  }

  deliver(frame) {
    const entry = this.waiting.get(frame.nativeReply);
    if (!entry) return;
    this.waiting.delete(frame.nativeReply);
    clearTimeout(entry.timer);
    if (frame.ok === true) {
      entry.resolve({ value: frame.result === undefined ? null : frame.result });
      return;
    }
    const code = frame.error && typeof frame.error.code === 'string' && /^[A-Za-z0-9_]{1,64}$/.test(frame.error.code)
      ? frame.error.code : 'native_executor_error';
    entry.resolve({ error: code, noEffect: frame.error?.noEffect === true });
  }

  failAll() {
    for (const [id, entry] of this.waiting) {
      clearTimeout(entry.timer);
      entry.resolve({ error: 'native_unavailable' });
      this.waiting.delete(id);
    }
  }
}
