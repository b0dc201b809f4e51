// Two copies of one chat that went apart from one stored list (two tabs or windows on the chat):
// the page's own changes are put onto what another page stored meanwhile, so neither loses a
// message. Messages are matched by their id.
export type Message = Record<string, unknown>;

export interface Merged {
  messages: Message[];
  /** Whether the page's own copy added anything to the stored one (it then has to be saved). */
  own: boolean;
}

export interface MergeOptions {
  /**
   * Theirs may be written from a copy that never had some of mine's messages (a list saved without
   * a revision check): a message theirs lacks is then kept, as if theirs had never removed it.
   */
  keepMissing?: boolean;
}

const idOf = (m: Message): string => (typeof m.id === "string" ? "id:" + m.id : "json:" + canonical(m));

/** JSON with the members of every object in key order: two equal messages give one text. */
export function canonical(value: unknown): string {
  if (Array.isArray(value)) return "[" + value.map(canonical).join(",") + "]";
  if (value && typeof value === "object") {
    const o = value as Record<string, unknown>;
    const keys = Object.keys(o)
      .filter((k) => o[k] !== undefined)
      .sort();
    return "{" + keys.map((k) => JSON.stringify(k) + ":" + canonical(o[k])).join(",") + "}";
  }
  return JSON.stringify(value) ?? "null";
}

const same = (a: Message, b: Message) => a === b || canonical(a) === canonical(b);

function byId(list: Message[]): Map<string, Message> {
  const map = new Map<string, Message>();
  for (const m of list) if (!map.has(idOf(m))) map.set(idOf(m), m);
  return map;
}

/**
 * `mine` and `theirs` both started from `base`. The result is `theirs` with mine's changes put in:
 * a message mine changed takes mine's version, one mine removed goes unless theirs changed it, and
 * mine's new messages follow the message they followed in mine, after what theirs added there.
 * Theirs' new messages, changes and removals of messages mine left alone all stay.
 */
export function mergeChat(base: Message[], theirs: Message[], mine: Message[], opts: MergeOptions = {}): Merged {
  const baseIds = byId(base);
  const mineIds = byId(mine);
  const theirIds = new Set(theirs.map(idOf));
  const mineChanged = (id: string, m: Message) => {
    const b = baseIds.get(id);
    return !b || !same(b, m);
  };
  let own = false;
  // theirs, with mine's version of what mine changed and without what mine removed
  const kept: Array<{ id: string; m: Message; theirsAdded: boolean }> = [];
  for (const t of theirs) {
    const id = idOf(t);
    const m = mineIds.get(id);
    const b = baseIds.get(id);
    if (m) {
      const mineWins = mineChanged(id, m) && !same(m, t);
      if (mineWins) own = true;
      kept.push({ id, m: mineWins ? m : t, theirsAdded: false });
    } else if (b && same(b, t)) {
      own = true;
    } else {
      kept.push({ id, m: t, theirsAdded: !b });
    }
  }
  // mine's new messages (and changed ones theirs removed), by the kept message before them in mine
  const after = new Map<string | null, Message[]>();
  const keptIds = new Set(kept.map((k) => k.id));
  const placed = new Set<string>();
  let anchor: string | null = null;
  for (const m of mine) {
    const id = idOf(m);
    if (keptIds.has(id)) {
      anchor = id;
      continue;
    }
    if (placed.has(id) || theirIds.has(id) || (!opts.keepMissing && !mineChanged(id, m))) continue;
    own = true;
    placed.add(id);
    after.set(anchor, [...(after.get(anchor) ?? []), m]);
  }
  if (!own) return { messages: theirs, own: false };
  // what theirs added after a message comes first (it was stored first), then mine's
  const out: Message[] = [];
  const waiting: Message[] = [...(after.get(null) ?? [])];
  for (const k of kept) {
    if (!k.theirsAdded) out.push(...waiting.splice(0));
    out.push(k.m);
    waiting.push(...(after.get(k.id) ?? []));
  }
  out.push(...waiting);
  return { messages: out, own: true };
}
