// Guarded localStorage: reads never throw and fall back, writes report success.

/** Text reads and writes of a Web Storage that may be missing or refuse: they never throw. */
export function guardedStorage(open: () => Storage) {
  const store = (): Storage | null => {
    try {
      return open();
    } catch {
      return null;
    }
  };
  return {
    store,
    read(key: string): string | null {
      try {
        return store()?.getItem(key) ?? null;
      } catch {
        return null;
      }
    },
    write(key: string, value: string): boolean {
      try {
        const s = store();
        if (!s) return false;
        s.setItem(key, value);
        return true;
      } catch {
        return false;
      }
    },
  };
}

const local = guardedStorage(() => window.localStorage);
const store = local.store;

export function readText(key: string): string | null {
  return local.read(key);
}

export function writeText(key: string, value: string): boolean {
  return local.write(key, value);
}

export function removeKey(key: string): void {
  try {
    store()?.removeItem(key);
  } catch {
    // nothing to do: the key stays
  }
}

export function readJson<T>(key: string, fallback: T): T {
  const text = readText(key);
  if (text == null) return fallback;
  try {
    return JSON.parse(text) as T;
  } catch {
    return fallback;
  }
}

export function writeJson(key: string, value: unknown): boolean {
  let text: string;
  try {
    text = JSON.stringify(value);
  } catch {
    return false;
  }
  return writeText(key, text);
}

export function allKeys(): string[] {
  const s = store();
  if (!s) return [];
  const keys: string[] = [];
  try {
    for (let i = 0; i < s.length; i++) {
      const k = s.key(i);
      if (k != null) keys.push(k);
    }
  } catch {
    return keys;
  }
  return keys;
}
