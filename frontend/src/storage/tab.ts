// What one window or tab keeps across its own reloads (sessionStorage): gone when it closes or the app starts anew.

function store(): Storage | null {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

export function readTabText(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeTabText(key: string, value: string): void {
  try {
    store()?.setItem(key, value);
  } catch {
    // the tab just starts with a new chat after a reload
  }
}
