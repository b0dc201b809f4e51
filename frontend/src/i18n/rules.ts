// Texts that carry numbers or names: an ordered list of (whole-text expression, builder).
// A builder may decline by returning null; the next rule is then tried.

export type Rule = readonly [RegExp, (m: RegExpExecArray, lookup: (text: string) => string | null) => string | null];

export const enPlural = (n: number, one: string, other: string) => (n === 1 ? one : other);

export function ruPlural(n: number, one: string, few: string, many: string): string {
  const m10 = n % 10;
  const m100 = n % 100;
  if (m10 === 1 && m100 !== 11) return one;
  if (m10 >= 2 && m10 <= 4 && (m100 < 12 || m100 > 14)) return few;
  return many;
}

const COUNTS: ReadonlyArray<readonly [string[], string, string]> = [
  [["сущность", "сущности", "сущностей"], "entity", "entities"],
  [["связь", "связи", "связей"], "link", "links"],
  [["файл", "файла", "файлов"], "file", "files"],
  [["задача", "задачи", "задач"], "task", "tasks"],
  [["модель", "модели", "моделей"], "model", "models"],
  [["тест упал", "теста упали", "тестов упали"], "test failed", "tests failed"],
  [["событие", "события", "событий"], "event", "events"],
  [["коммит", "коммита", "коммитов"], "commit", "commits"],
  [["плагин", "плагина", "плагинов"], "plugin", "plugins"],
  [["инструмент", "инструмента", "инструментов"], "tool", "tools"],
  [["запрос", "запроса", "запросов"], "request", "requests"],
  [["ядро", "ядра", "ядер"], "core", "cores"],
  [["токен", "токена", "токенов"], "token", "tokens"],
  [["обращение", "обращения", "обращений"], "request", "requests"],
  [["команда", "команды", "команд"], "command", "commands"],
  [["поиск", "поиска", "поисков"], "search", "searches"],
  [["совпадение", "совпадения", "совпадений"], "match", "matches"],
  [["этап", "этапа", "этапов"], "step", "steps"],
  [["раз", "раза", "раз"], "time", "times"],
];

// The parts of an answer's work summary ("Выполнено 3 команды, прочитано 2 файла"): the first one
// begins with a capital, the others do not.
const like = (ru: string, en: string) => (/^[А-ЯЁ]/.test(ru) ? en.charAt(0).toUpperCase() + en.slice(1) : en);
const WORK_COUNTS: ReadonlyArray<readonly [RegExp, string, string]> = [
  [/^([Вв])ыполнен[аоы] (\d+) (?:команда|команды|команд)$/, "ran {n} command", "ran {n} commands"],
  [/^([Пп])рочитан[оы]? (\d+) (?:файл|файла|файлов)$/, "read {n} file", "read {n} files"],
  [/^([Ии])змен(?:ён|ено|ены) (\d+) (?:файл|файла|файлов)$/, "changed {n} file", "changed {n} files"],
  [/^([Вв])ыполнен[оы]? (\d+) (?:поиск|поиска|поисков)$/, "ran {n} search", "ran {n} searches"],
  [/^([Ии])спользован[оы]? (\d+) (?:инструмент|инструмента|инструментов)$/, "used {n} tool", "used {n} tools"],
  [/^([Нн])ашёл (\d+) (?:совпадение|совпадения|совпадений)$/, "found {n} match", "found {n} matches"],
  [/^([Оо])тклонено (\d+) (?:действие|действия|действий)$/, "refused {n} action", "refused {n} actions"],
  [/^([Оо])становлено (\d+) (?:действие|действия|действий)$/, "stopped {n} action", "stopped {n} actions"],
];
const workCountRules: Rule[] = WORK_COUNTS.map(([re, one, other]) => [
  re,
  (m) => like(m[1], enPlural(Number(m[2]), one, other).replace("{n}", m[2])),
]);

const countRules: Rule[] = COUNTS.map(([forms, one, other]) => [
  new RegExp(`^(\\d+) (${forms.join("|")})$`),
  (m) => {
    const n = Number(m[1]);
    return `${m[1]} ${enPlural(n, one, other)}`;
  },
]);

const fixed = (re: RegExp, build: (m: RegExpExecArray) => string): Rule => [re, (m) => build(m)];

const RELATIONS = ["требует", "реализует", "изменяет", "зависит от", "проверяет", "приводит к", "связано с"];
const RELATION_PART = new RegExp(
  `^([^А-Яа-яЁё;]+?) (${RELATIONS.join("|")}) ([^А-Яа-яЁё;]+?)( \\(\\d+%\\))?$`,
);

export const RULES: readonly Rule[] = [
  ...countRules,
  ...workCountRules,
  fixed(/^(\d+(?:\.\d+)?[kM]) токенов$/, (m) => `${m[1]} tokens`),
  [/^([Рр])азмышлял (.+)$/, (m, lookup) => {
    const time = lookup(m[2]);
    return time ? like(m[1], "thought for " + time) : null;
  }],
  // a list of such parts; a part with no Russian in it is a name and stays ("Gmail, Яндекс Почта")
  [/^[^,]+(?:, [^,]+)+$/, (m, lookup) => {
    const out: string[] = [];
    for (const part of m[0].split(", ")) {
      const found = /[А-Яа-яЁё]/.test(part) ? lookup(part) : part;
      if (!found) return null;
      out.push(found);
    }
    return out.join(", ");
  }],
  fixed(/^задачи (\d+)\/(\d+)$/, (m) => `tasks ${m[1]}/${m[2]}`),
  fixed(/^(\d+) на проверку$/, (m) => `${m[1]} to review`),
  fixed(/^связей (\d+)$/, (m) => `links ${m[1]}`),
  fixed(/^Области · (\d+)$/, (m) => `Areas · ${m[1]}`),
  fixed(/^Сеть · (\d+)$/, (m) => `Network · ${m[1]}`),
  fixed(/^Тип · (\d+)$/, (m) => `Type · ${m[1]}`),
  fixed(/^Связь · (\d+)$/, (m) => `Relation · ${m[1]}`),
  fixed(/^Код: (.+)$/, (m) => `Code: ${m[1]}`),
  fixed(/^Состояние на (.+)$/, (m) => `State on ${m[1]}`),
  fixed(/^Текущее состояние · (.+)$/, (m) => `Current state · ${m[1]}`),
  fixed(/^Импортировано моделей: (\d+)$/, (m) => `Models imported: ${m[1]}`),
  fixed(/^Восстановлено (\d+) из (\d+) файлов\.$/, (m) => `Restored ${m[1]} of ${m[2]} files.`),
  fixed(/^Только встроенные файловые правки · (\d+)\. Команды, внешние действия и созданные папки не отменяются\.$/, (m) => `Built-in file edits only · ${m[1]}. Commands, outside actions and created folders are not undone.`),
  fixed(/^Подключено, моделей: (\d+)$/, (m) => `Connected, models: ${m[1]}`),
  // a count put after its word, as a status line says it: "Подключён: инструментов 13"
  fixed(/^инструментов (\d+)$/, (m) => `${m[1]} ${enPlural(Number(m[1]), "tool", "tools")}`),
  // a catalogue card's publisher (a name) and its tool count
  fixed(/^(.+) · ≈(\d+) инстр\.$/, (m) => `${m[1]} · ≈${m[2]} ${enPlural(Number(m[2]), "tool", "tools")}`),
  fixed(/^Получен текст из (.+)\.$/, (m) => `Got the text of ${m[1]}.`),
  fixed(/^Выполнено (\d+) из (\d+)$/, (m) => `Done ${m[1]} of ${m[2]}`),
  fixed(/^Требований: (\d+)$/, (m) => `Requirements: ${m[1]}`),
  fixed(/^…ещё (\d+)$/, (m) => `…${m[1]} more`),
  fixed(
    /^Получена выжимка: (\d+) утверждений, источников с цитатами: (\d+)\. Смысл цитат требует проверки\.$/,
    (m) => `Got a summary: ${m[1]} claims, sources with quotes: ${m[2]}. The meaning of the quotes needs checking.`,
  ),
  [/^(Режим|Вывод|План): (.+)$/, (m, lookup) => {
    const label = lookup(m[1] + ":");
    const value = lookup(m[2]);
    return label && value ? `${label} ${value}` : null;
  }],
  // a size and its unit; a Russian phrase that begins with the word is a text of its own
  fixed(/^Размер ([^А-Яа-яЁё]+)$/, (m) => `Size ${m[1]}`),
  fixed(/^(\d+) д(?:н)?\.? назад$/, (m) => `${m[1]} d ago`),
  fixed(/^(\d+) ч\.? назад$/, (m) => `${m[1]} h ago`),
  fixed(/^(\d+) мин\.? назад$/, (m) => `${m[1]} min ago`),
  fixed(/^сегодня в (.+)$/, (m) => `today at ${m[1]}`),
  fixed(/^вчера в (.+)$/, (m) => `yesterday at ${m[1]}`),
  fixed(/^Изменен (\d+) ч\. назад$/, (m) => `Edited ${m[1]} h ago`),
  fixed(/^Изменен (\d+) дн\. назад$/, (m) => `Edited ${m[1]} d ago`),
  fixed(/^Изменен (\d.*)$/, (m) => `Edited ${m[1]}`),
  fixed(/^(.+), чем займемся\?$/, (m) => `${m[1]}, what shall we do?`),
  fixed(/^Runtime обновлён до (.+)$/, (m) => `Runtime updated to ${m[1]}`),
  fixed(/^Было (.+)\. Модели загружаются уже новым движком\.$/, (m) => `It was ${m[1]}. Models now load with the new engine.`),
  fixed(/^Доступна версия (.+)$/, (m) => `Version ${m[1]} is available`),
  fixed(/^Обновить статус (.+)$/, (m) => `Refresh status ${m[1]}`),
  // a label and a list of known sentences: "Label: one; two."
  [
    /^([^:]+): (.+)\.$/,
    (m, lookup) => {
      const label = lookup(m[1]);
      if (!label) return null;
      const items = m[2].split("; ");
      const out: string[] = [];
      for (const item of items) {
        const sentence = item.charAt(0).toUpperCase() + item.slice(1) + ".";
        const found = lookup(sentence);
        if (!found) return null;
        // an item that begins with a capital is a sentence of its own and keeps it
        const kept = /^[A-ZА-ЯЁ]/.test(item) ? found : found.charAt(0).toLowerCase() + found.slice(1);
        out.push(kept.replace(/\.$/, ""));
      }
      return `${label}: ${out.join("; ")}.`;
    },
  ],
  // relations between named things: "A требует B (80%); C связано с D"
  [
    /^.+$/,
    (m, lookup) => {
      const parts = m[0].split("; ");
      const out: string[] = [];
      for (const part of parts) {
        const r = RELATION_PART.exec(part);
        if (!r) return null;
        const word = lookup(r[2]);
        if (!word) return null;
        out.push(`${r[1]} ${word} ${r[3]}${r[4] ?? ""}`);
      }
      return out.join("; ");
    },
  ],
];

// English messages of the core and the account service that carry names or numbers, as the Russian
// interface shows them. `lookup` gives the Russian text of a known English part.
const kept = (text: string, lookup: (text: string) => string | null) => lookup(text) ?? text;

export const ENGLISH_RULES: readonly Rule[] = [
  fixed(
    /^the key combination "(.+)" could not be registered: another application holds it$/,
    (m) => `Не удалось зарегистрировать сочетание «${m[1]}»: его уже занимает другое приложение`,
  ),
  fixed(/^invalid accelerator "(.+)": unknown key "(.*)"$/, (m) => `Неверное сочетание клавиш «${m[1]}»: неизвестная клавиша «${m[2]}»`),
  [
    /^(.+) needs the desktop window; this host runs without one$/,
    (m, lookup) => {
      const what = lookup(m[1]);
      return what ? `В браузерной версии недоступно: ${what}` : "Доступно только в окне приложения";
    },
  ],
  [/^Platform secure storage failure: (.+)$/s, (m, lookup) => `Сбой системного хранилища секретов: ${kept(m[1], lookup)}`],
  fixed(/^Object does not exist at path "?(.+?)"?$/, (m) => `объект не найден: ${m[1]}`),
  fixed(/^no session bus: (.+)$/s, (m) => `Нет сеансовой шины D-Bus: ${m[1]}`),
  fixed(/^the default browser could not be started: (.+)$/s, (m) => `Не удалось запустить браузер по умолчанию: ${m[1]}`),
  fixed(/^the notification could not be shown: (.+)$/s, (m) => `Не удалось показать уведомление: ${m[1]}`),
  fixed(/^(\S+) could not be started: (.+)$/s, (m) => `Не удалось запустить ${m[1]}: ${m[2]}`),
  fixed(/^(\S+) failed \(exit status (\d+)\)$/, (m) => `Команда ${m[1]} завершилась с ошибкой (код ${m[2]})`),
  fixed(/^port (\d+) is taken$/, (m) => `Порт ${m[1]} занят`),
];
