let account: string | null = null;
const listeners = new Set<(value: string | null) => void>();

export function currentSecretAccount(): string | null {
  return account;
}

export function setCurrentSecretAccount(value: string | null): void {
  if (value === account) return;
  account = value;
  for (const listener of Array.from(listeners)) {
    try {
      listener(value);
    } catch {
      // a listener's fault must not stop the others
    }
  }
}

export function onSecretAccountChange(listener: (value: string | null) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
