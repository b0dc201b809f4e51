// The composer's attachment draft of one chat, kept in memory per account and chat for the page's life.
import { useCallback, useEffect, useRef, useState } from "react";
import {
  addFiles, contextChip, createAttachment, FILES_PER_ADD, mergeErrors, receiveBrowserItems, type Attachment, type CreateOptions,
} from "./attachment";
import { materializeAttachments } from "./materialize";

const drafts = new Map<string, Attachment[]>();

/** Clears an error list; an empty one stays the same list, so that clearing it renders nothing again. */
export const noErrors = <T,>(list: T[]): T[] => (list.length ? [] : list);

export const COMPOSER_ATTACH_EVENT = "velquin:composer-attach";

// tells a mounted composer that its draft was changed from outside, by a chat's tool
const DRAFT_CHANGED_EVENT = "velquin:composer-draft-changed";

export function draftKey(account: string | null, chatId: string | null): string {
  return JSON.stringify([account || "local", chatId || "draft"]);
}

/** Adds one file to the draft of a chat, whether or not its composer is shown; the draft's limit holds. */
export async function attachToDraft(account: string | null, chatId: string | null, file: File, options: CreateOptions = {}): Promise<Attachment> {
  const key = draftKey(account, chatId);
  const full = () => (drafts.get(key)?.length ?? 0) >= FILES_PER_ADD;
  const limit = `Можно добавить не больше ${FILES_PER_ADD} файлов за раз`;
  if (full()) throw new Error(limit);
  const attachment = await createAttachment(file, account, options);
  // the user may have changed the draft while the file was read
  if (full()) throw new Error(limit);
  drafts.set(key, [...(drafts.get(key) ?? []), attachment]);
  if (typeof window !== "undefined") window.dispatchEvent(new CustomEvent(DRAFT_CHANGED_EVENT, { detail: { key } }));
  return attachment;
}

export function useAttachments(account: string | null, chatId: string | null, options: CreateOptions = {}) {
  const key = draftKey(account, chatId);
  const [attachments, setState] = useState<Attachment[]>(() => drafts.get(key) ?? []);
  const [errors, setErrors] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  // the files being read now, shown until each becomes a card or an error
  const [reading, setReading] = useState<string[]>([]);
  const preparing = useRef(false);
  const current = useRef(key);
  current.current = key;

  useEffect(() => {
    setState(drafts.get(key) ?? []);
    setErrors(noErrors);
  }, [key]);

  const set = useCallback(
    (next: Attachment[]) => {
      drafts.set(key, next);
      if (current.current === key) setState(next);
    },
    [key],
  );

  const add = useCallback(
    async (files: File[]) => {
      setBusy(true);
      const create = async (f: File) => {
        setReading((now) => [...now, f.name]);
        try {
          return await createAttachment(f, account, options);
        } finally {
          setReading((now) => {
            const i = now.indexOf(f.name);
            return i < 0 ? now : [...now.slice(0, i), ...now.slice(i + 1)];
          });
        }
      };
      try {
        const before = drafts.get(key) ?? [];
        const result = await addFiles(before, files, create);
        // what changed in the draft while the files were read stays
        set([...(drafts.get(key) ?? []), ...result.attachments.slice(before.length)]);
        if (result.errors.length) setErrors((old) => mergeErrors(old, result.errors));
      } finally {
        setBusy(false);
      }
    },
    [account, key, options, set],
  );

  const remove = useCallback((id: string) => set((drafts.get(key) ?? []).filter((a) => a.id !== id)), [key, set]);
  const clear = useCallback(() => set([]), [set]);
  const clearErrors = useCallback(() => setErrors(noErrors), []);
  const addChip = useCallback(
    (id: Parameters<typeof contextChip>[0]) => set([...(drafts.get(key) ?? []), contextChip(id)]),
    [key, set],
  );

  useEffect(() => {
    const onChanged = (event: Event) => {
      if ((event as CustomEvent<{ key?: unknown }>).detail?.key === key && current.current === key) setState(drafts.get(key) ?? []);
    };
    window.addEventListener(DRAFT_CHANGED_EVENT, onChanged);
    return () => window.removeEventListener(DRAFT_CHANGED_EVENT, onChanged);
  }, [key]);

  useEffect(() => {
    const onAttach = (event: Event) => {
      const detail = (event as CustomEvent<{ attachments?: unknown }>).detail;
      set(receiveBrowserItems(drafts.get(key) ?? [], detail?.attachments));
    };
    window.addEventListener(COMPOSER_ATTACH_EVENT, onAttach);
    return () => window.removeEventListener(COMPOSER_ATTACH_EVENT, onAttach);
  }, [key, set]);

  /** Copies stored originals into the working folder before a send; null while another copy runs or on failure. */
  const prepare = useCallback(
    async (projectPath: string | null): Promise<Attachment[] | null> => {
      if (preparing.current) return null;
      preparing.current = true;
      const startKey = key;
      try {
        const ready = await materializeAttachments(drafts.get(key) ?? [], {
          account,
          projectPath,
          isCurrent: () => current.current === startKey,
        });
        set(ready);
        return ready;
      } catch (error) {
        const text = error instanceof Error && error.message ? error.message : "Не удалось подготовить оригиналы вложений.";
        setErrors((old) => mergeErrors(old, [text]));
        return null;
      } finally {
        preparing.current = false;
      }
    },
    [account, key, set],
  );

  return { attachments, errors, busy, reading, add, remove, clear, clearErrors, addChip, prepare };
}
