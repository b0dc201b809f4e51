// The account's memory profile: what the assistant was asked to keep about the user across chats.
// `fixed` holds short lines about the user's preferences and the user; `topics` are titled notes.
// The stored form stays small: entries are capped in length and in number, the oldest going first.
import { readJson, writeJson } from "../../storage/local";
import { dotKey } from "../../storage/keys";
import { USE_OPTIONS } from "../../settings/uses";

export const MEMORY_PROFILE_KEY = "velquin-desktop.memory";

export const PROFILE_LIMITS = { entryChars: 500, fixedEntries: 30, topicTitleChars: 200, topicChars: 2000, topics: 40, contextChars: 8000 } as const;

export type FixedSection = "preferences" | "profile";

export interface MemoryTopic {
  title: string;
  text: string;
  updatedAt: string;
}

export interface MemoryProfile {
  fixed: Record<FixedSection, string[]>;
  topics: MemoryTopic[];
}

export type MemoryEntry = { section: FixedSection; text: string } | { section: "topic"; title: string; text: string };

export const emptyProfile = (): MemoryProfile => ({ fixed: { preferences: [], profile: [] }, topics: [] });

const profileKey = (account: string | null) => dotKey(MEMORY_PROFILE_KEY, account);

const oneLine = (text: string) => text.replace(/\s+/g, " ").trim();
const sameText = (a: string, b: string) => oneLine(a).toLowerCase() === oneLine(b).toLowerCase();
const texts = (value: unknown, cap: number) =>
  Array.isArray(value) ? value.filter((v): v is string => typeof v === "string" && v.trim() !== "").map((v) => v.slice(0, cap)) : [];

// A stored value of any shape reads as a profile; what cannot be used is left out.
export function normaliseProfile(raw: unknown): MemoryProfile {
  const o = (raw && typeof raw === "object" ? raw : {}) as { fixed?: Record<string, unknown>; topics?: unknown };
  const fixed = o.fixed && typeof o.fixed === "object" ? o.fixed : {};
  const topics = Array.isArray(o.topics)
    ? o.topics
        .filter((t): t is MemoryTopic => !!t && typeof t.title === "string" && t.title.trim() !== "" && typeof t.text === "string")
        .map((t) => ({ title: t.title.slice(0, PROFILE_LIMITS.topicTitleChars), text: t.text.slice(0, PROFILE_LIMITS.topicChars), updatedAt: typeof t.updatedAt === "string" ? t.updatedAt : "" }))
    : [];
  return {
    fixed: {
      preferences: texts(fixed.preferences, PROFILE_LIMITS.entryChars).slice(-PROFILE_LIMITS.fixedEntries),
      profile: texts(fixed.profile, PROFILE_LIMITS.entryChars).slice(-PROFILE_LIMITS.fixedEntries),
    },
    topics: topics.slice(-PROFILE_LIMITS.topics),
  };
}

export function readProfile(account: string | null): MemoryProfile {
  return normaliseProfile(readJson<unknown>(profileKey(account), null));
}

// A line already kept is not kept twice; a topic of the same title is replaced and moves to the end.
export function withEntry(profile: MemoryProfile, entry: MemoryEntry, now: Date): MemoryProfile {
  if (entry.section === "topic") {
    const title = oneLine(entry.title).slice(0, PROFILE_LIMITS.topicTitleChars);
    const topic = { title, text: entry.text.trim().slice(0, PROFILE_LIMITS.topicChars), updatedAt: now.toISOString() };
    const others = profile.topics.filter((t) => !sameText(t.title, title));
    return { ...profile, topics: [...others, topic].slice(-PROFILE_LIMITS.topics) };
  }
  const line = oneLine(entry.text).slice(0, PROFILE_LIMITS.entryChars);
  const kept = profile.fixed[entry.section].filter((t) => !sameText(t, line));
  return { ...profile, fixed: { ...profile.fixed, [entry.section]: [...kept, line].slice(-PROFILE_LIMITS.fixedEntries) } };
}

export function saveEntry(account: string | null, entry: MemoryEntry, now = new Date()): boolean {
  return writeJson(profileKey(account), withEntry(readProfile(account), entry, now));
}

// One remembered item as the settings list it; `index` is its place in its own list.
export type MemoryItem = { section: FixedSection; index: number; text: string } | { section: "topic"; index: number; title: string; text: string };

export function memoryItems(profile: MemoryProfile): MemoryItem[] {
  const fixed = (section: FixedSection) => profile.fixed[section].map((text, index) => ({ section, index, text }));
  return [...fixed("preferences"), ...fixed("profile"), ...profile.topics.map((t, index) => ({ section: "topic" as const, index, title: t.title, text: t.text }))];
}

export function withoutItem(profile: MemoryProfile, item: Pick<MemoryItem, "section" | "index">): MemoryProfile {
  const drop = <T>(list: T[]) => list.filter((_, i) => i !== item.index);
  if (item.section === "topic") return { ...profile, topics: drop(profile.topics) };
  return { ...profile, fixed: { ...profile.fixed, [item.section]: drop(profile.fixed[item.section]) } };
}

export function deleteItem(account: string | null, item: Pick<MemoryItem, "section" | "index">): MemoryProfile {
  const next = withoutItem(readProfile(account), item);
  if (!writeJson(profileKey(account), next)) throw new Error("Не удалось сохранить память.");
  return next;
}

export function clearProfile(account: string | null): MemoryProfile {
  if (!writeJson(profileKey(account), emptyProfile())) throw new Error("Не удалось сохранить память.");
  return emptyProfile();
}

export interface UserPreferences {
  work?: string;
  uses?: string[];
  instructions?: string;
}

// The profile and the user's own settings as one system text; empty when there is nothing to say.
export function userContextText(profile: MemoryProfile, preferences: UserPreferences = {}): string {
  const parts: string[] = [];
  if (preferences.work?.trim()) parts.push("Род занятий пользователя: " + oneLine(preferences.work) + ".");
  if (preferences.uses?.length) parts.push("Пользуется Velquin для: " + preferences.uses.join(", ") + ".");
  if (preferences.instructions?.trim()) parts.push("Постоянные указания пользователя:\n" + preferences.instructions.trim());
  const list = (head: string, lines: string[]) => (lines.length ? head + "\n" + lines.map((l) => "- " + l).join("\n") : null);
  const remembered = [
    list("Предпочтения:", profile.fixed.preferences),
    list("О пользователе:", profile.fixed.profile),
    // the newest topics first, so that a cut context loses the oldest
    list("Темы:", [...profile.topics].reverse().map((t) => t.title + ": " + oneLine(t.text))),
  ].filter((p): p is string => p !== null);
  if (remembered.length) parts.push("Память о пользователе (сохранено в прошлых разговорах через memory_save):\n" + remembered.join("\n"));
  if (parts.length === 0) return "";
  const text = "Контекст пользователя.\n" + parts.join("\n\n");
  return text.length > PROFILE_LIMITS.contextChars ? text.slice(0, PROFILE_LIMITS.contextChars - 1) + "…" : text;
}

// The chat turn's user context: the account's profile and the profile settings of the first setup.
export function userContextFor(account: string | null, setting: (path: string) => unknown): string {
  const uses = Array.isArray(setting("profile.uses")) ? (setting("profile.uses") as unknown[]) : [];
  const text = (v: unknown) => (typeof v === "string" ? v : undefined);
  // with memory off the assistant neither keeps nor recalls what it was told
  const profile = setting("memory.generate") === false ? emptyProfile() : readProfile(account);
  return userContextText(profile, {
    work: text(setting("profile.work")),
    uses: USE_OPTIONS.filter((o) => uses.includes(o.id)).map((o) => o.label),
    instructions: text(setting("profile.instructions")),
  });
}
