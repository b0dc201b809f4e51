// Each chat's unsent text, kept in the page's storage so that a reload or a restart of the app does
// not take what the user typed. A change is written once the typing pauses, and at once when the
// page is hidden or left, so a keystroke costs no storage write; a write the storage refuses (it is
// full) is told to whoever listens, and the text stays in the page meanwhile.
import { draftKey } from "../../attachments";
import { KEYS, readText, removeKey, writeText } from "../../storage/keys";

/** How long the typing must pause before the text is written. */
export const DRAFT_PAUSE_MS = 700;

type Listener = (key: string, kept: boolean) => void;

export class ComposerDrafts {
  private readonly pending = new Map<string, string>();
  private readonly listeners = new Set<Listener>();
  private timer: ReturnType<typeof setTimeout> | null = null;
  private watching = false;

  constructor(private readonly pause = DRAFT_PAUSE_MS) {}

  read(key: string | undefined): string {
    if (!key) return "";
    return this.pending.get(key) ?? readText(KEYS.composerDraft + key) ?? "";
  }

  /** Keeps a chat's text; an empty text drops the chat's draft. */
  change(key: string, value: string): void {
    this.pending.set(key, value);
    this.watchPage();
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => this.flush(), this.pause);
  }

  /** Writes every change not yet written. */
  flush(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    const changes = [...this.pending];
    this.pending.clear();
    for (const [key, value] of changes) {
      if (!value) {
        removeKey(KEYS.composerDraft + key);
        continue;
      }
      const kept = writeText(KEYS.composerDraft + key, value);
      // the old text would come back after a reload: it goes, and the listener says this one is not kept
      if (!kept) removeKey(KEYS.composerDraft + key);
      for (const l of this.listeners) l(key, kept);
    }
  }

  /** Forgets the draft of a chat that is deleted. */
  dropChat(account: string | null, chatId: string): void {
    const key = draftKey(account, chatId);
    this.pending.delete(key);
    removeKey(KEYS.composerDraft + key);
  }

  /** Hears of each written draft whether the storage took it. */
  listen(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private watchPage() {
    if (this.watching || typeof window === "undefined") return;
    this.watching = true;
    window.addEventListener("pagehide", () => this.flush());
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "hidden") this.flush();
    });
  }
}

export const composerDrafts = new ComposerDrafts();
