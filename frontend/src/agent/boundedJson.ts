// Values from models, plugins and servers must be plain data before anything walks them deeply.
export interface BoundedLimits {
  maxDepth: number;
  maxNodes: number;
}

export const SCHEMA_LIMITS: BoundedLimits = { maxDepth: 32, maxNodes: 65536 };

function isPlainObject(value: object): boolean {
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

// Iterative, so that a hostile depth cannot exhaust the stack.
export function isBoundedPlainJson(root: unknown, limits: BoundedLimits = SCHEMA_LIMITS): boolean {
  const seen = new Set<object>();
  const stack: Array<{ value: unknown; depth: number }> = [{ value: root, depth: 1 }];
  let nodes = 0;
  while (stack.length > 0) {
    const { value, depth } = stack.pop() as { value: unknown; depth: number };
    nodes += 1;
    if (nodes > limits.maxNodes) return false;
    if (value === null || typeof value === "string" || typeof value === "boolean") continue;
    if (typeof value === "number") {
      if (!Number.isFinite(value)) return false;
      continue;
    }
    if (typeof value !== "object") return false;
    if (depth > limits.maxDepth || seen.has(value)) return false;
    seen.add(value);
    if (Array.isArray(value)) {
      if (Object.getPrototypeOf(value) !== Array.prototype) return false;
      for (let i = 0; i < value.length; i += 1) {
        if (!(i in value)) return false;
        stack.push({ value: value[i], depth: depth + 1 });
      }
      continue;
    }
    if (!isPlainObject(value)) return false;
    for (const key of Reflect.ownKeys(value)) {
      if (typeof key !== "string") return false;
      const descriptor = Object.getOwnPropertyDescriptor(value, key);
      if (!descriptor || !("value" in descriptor)) return false;
      stack.push({ value: descriptor.value, depth: depth + 1 });
    }
  }
  return true;
}

// Plain JSON this module froze all the way down: nothing can change it any more, so what is worked
// out from it once (its check, its JSON text) holds for as long as it lives.
const frozenRoots = new WeakSet<object>();

/** Freezes bounded plain JSON all the way down; false, and nothing frozen, for anything else. */
export function freezePlainJson(root: unknown): boolean {
  if (root === null || typeof root !== "object") return false;
  if (frozenRoots.has(root)) return true;
  if (!isBoundedPlainJson(root)) return false;
  const stack: unknown[] = [root];
  while (stack.length > 0) {
    const value = stack.pop();
    if (value === null || typeof value !== "object") continue;
    Object.freeze(value);
    for (const key of Object.keys(value)) stack.push((value as Record<string, unknown>)[key]);
  }
  frozenRoots.add(root);
  return true;
}

export function isFrozenPlainJson(value: unknown): value is object {
  return value !== null && typeof value === "object" && frozenRoots.has(value);
}

const frozenTexts = new WeakMap<object, string>();

/** JSON.stringify of frozen plain JSON, written once. */
export function frozenJsonText(value: object): string {
  let text = frozenTexts.get(value);
  if (text === undefined) {
    text = JSON.stringify(value);
    frozenTexts.set(value, text);
  }
  return text;
}

// JSON text with object keys in sorted order, for size checks and digests that ignore key order.
export function sortedJson(value: unknown): string {
  if (Array.isArray(value)) return "[" + value.map(sortedJson).join(",") + "]";
  if (value !== null && typeof value === "object") {
    const record = value as Record<string, unknown>;
    return "{" + Object.keys(record).sort().map((k) => JSON.stringify(k) + ":" + sortedJson(record[k])).join(",") + "}";
  }
  return JSON.stringify(value) ?? "null";
}

export function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}
