import { KEYS, writeText } from "../storage/keys";

export interface Highlight {
  title?: string;
  text: string;
}

export interface Release {
  version: string;
  date: string;
  cover?: string;
  highlights: { ru: Highlight[]; en: Highlight[] };
  video?: { ru: string; en: string };
}

export const COVERS = ["aurora", "grid", "orbit", "wave"];

const r = (version: string, date: string, ru: string, en: string, cover?: string): Release => ({
  version,
  date,
  cover,
  highlights: { ru: [{ title: ru, text: ru }], en: [{ title: en, text: en }] },
});

export const RELEASES: readonly Release[] = [
  { ...r("0.0.16", "2026-12-01", "Новый каркас рабочего пространства", "A new workspace frame", "aurora") },
  {
    ...r("0.0.15", "2026-11-10", "Видео о возможностях приложения", "A video tour of the application"),
    video: {
      ru: "/release-videos/0.0.15/velquin-desktop-promo-ru.mp4",
      en: "/release-videos/0.0.15/velquin-desktop-promo-en.mp4",
    },
  },
  r("0.0.14", "2026-10-20", "Быстрее запуск и меньше памяти", "Faster start and less memory"),
  r("0.0.13", "2026-10-01", "Поиск по настройкам", "Search in the settings"),
  r("0.0.12", "2026-09-12", "Архив и корзина чатов", "Chat archive and trash"),
  r("0.0.11", "2026-08-25", "Проекты в боковой панели", "Projects in the sidebar"),
  r("0.0.10", "2026-08-05", "Английский интерфейс", "English interface"),
  r("0.0.9", "2026-07-18", "Горячие клавиши навигации", "Navigation shortcuts"),
  r("0.0.8", "2026-07-01", "Маркетплейс плагинов", "Plugin marketplace"),
  r("0.0.7", "2026-06-14", "Локальные модели", "Local models"),
  r("0.0.6", "2026-05-28", "Заметки и доски", "Notes and boards"),
  r("0.0.5", "2026-05-10", "Почта во входящих", "Mail in the inbox"),
  r("0.0.4", "2026-04-22", "Design в приложении", "Design in the application"),
  r("0.0.3", "2026-04-04", "Первый публичный выпуск", "First public release"),
  r("0.0.2", "2026-03-16", "Закрытое тестирование", "Closed testing"),
];

export function releaseCover(release: Release): string {
  if (release.cover) return release.cover;
  const last = Number(release.version.split(".").pop() ?? 0);
  return COVERS[last % COVERS.length];
}

export const releaseMarker = (release: Release) => `${release.version}@${release.date}`;

/**
 * A first setup: the notes of the version it installed are no news to its user, so they are marked
 * seen and open only after an update (or on request).
 */
export function markReleaseSeen(version: string): void {
  const release = RELEASES.find((x) => x.version === version);
  if (release) writeText(KEYS.whatsNew, releaseMarker(release));
}

/** The release list of the notification panel: the current version and at most 12 before it. */
export function releasesFrom(version: string): Release[] {
  const start = RELEASES.findIndex((x) => x.version === version);
  return start < 0 ? [] : RELEASES.slice(start, start + 13);
}

export function releaseSummary(release: Release, language: "ru" | "en"): string {
  return release.highlights[language].map((h) => h.title || h.text).join(". ");
}
