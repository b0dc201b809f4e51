// A model step's set-up worked out before its run has come: from each run the step may find, with
// every value of it the set-up read noted down. A step whose run shows the same values as one of
// them (and holds the very request the set-up read) uses that one; any other works its own out, so
// a step always sets up as it would have without it.
import type { RunSnapshot } from "./runProjection";

type Read = [path: readonly PropertyKey[], value: unknown];

interface Kept<T> {
  key: readonly unknown[];
  request: unknown;
  reads: Read[];
  result: T;
}

const kindOf = (v: object) => (Array.isArray(v) ? "[]" : "{}");
const KEYS = Symbol("keys");
const HAS = Symbol("has");

// The run as the set-up sees it, noting each value read: a plain value as it is, an object by its
// kind and then by what is read of it; the request is compared as one object.
function watched(value: object, path: readonly PropertyKey[], reads: Read[]): object {
  return new Proxy(value, {
    get(target, key, receiver) {
      const v = Reflect.get(target, key, receiver);
      if (typeof key === "symbol") return v;
      const at = [...path, key];
      if (path.length === 0 && key === "request") return v;
      if (v !== null && typeof v === "object") {
        reads.push([at, kindOf(v)]);
        return watched(v, at, reads);
      }
      reads.push([at, v]);
      return v;
    },
    has(target, key) {
      const v = Reflect.has(target, key);
      reads.push([[...path, HAS, key], v]);
      return v;
    },
    ownKeys(target) {
      const keys = Reflect.ownKeys(target);
      reads.push([[...path, KEYS], keys.map(String).join("\u0000")]);
      return keys;
    },
  });
}

function valueAt(run: unknown, path: readonly PropertyKey[]): unknown {
  let v: any = run;
  for (let k = 0; k < path.length; k += 1) {
    if (v === null || typeof v !== "object") return undefined;
    const key = path[k];
    if (key === HAS) return path[k + 1] in v;
    if (key === KEYS) return Reflect.ownKeys(v).map(String).join("\u0000");
    v = v[key as string];
  }
  return v !== null && typeof v === "object" ? kindOf(v) : v;
}

// Each value once, as the set-up first read it: the step compares only these, on its own way to the model.
function firstReads(reads: Read[]): Read[] {
  const first = new Map<string, Read>();
  for (const read of reads) {
    const at = read[0].map(String).join("\u0001");
    if (!first.has(at)) first.set(at, read);
  }
  return [...first.values()];
}

const sameKey = (a: readonly unknown[], b: readonly unknown[]) => a.length === b.length && a.every((v, k) => Object.is(v, b[k]));

/** `key`: what else the set-up reads, compared one by one. */
export class StepAhead<T> {
  private kept: Kept<T>[] = [];

  /**
   * Works out the set-up for each run the step may find and keeps it with what it read; a set-up that
   * fails keeps nothing (the step meets the failure itself).
   */
  prepare(runs: readonly RunSnapshot[], key: readonly unknown[], setUp: (run: RunSnapshot) => T): void {
    this.kept = [];
    for (const run of runs) {
      const reads: Read[] = [];
      try {
        setUp(watched(run, [], reads) as RunSnapshot);
        this.kept.push({ key, request: run.request, reads: firstReads(reads), result: setUp(run) });
      } catch {
        // nothing kept for this run
      }
    }
  }

  /** The kept set-up this run and key give the same one as; what is kept is used once. */
  take(run: RunSnapshot, key: readonly unknown[]): T | undefined {
    const kept = this.kept;
    this.kept = [];
    return kept.find((k) => sameKey(k.key, key) && run.request === k.request && k.reads.every(([path, value]) => Object.is(valueAt(run, path), value)))?.result;
  }
}
