// The rows of each settings section as the search reads them: an id and the words a row is found by.
import { ALL_SECTIONS, type GroupDef } from "../../shell/sections";
import { localModelGroups } from "./LocalModelSections";

export interface SectionContext {
  mac: boolean;
  os: string;
  signedIn: boolean;
  localOnly: boolean;
}

export function sectionRows(id: string, ctx: SectionContext): GroupDef[] {
  switch (id) {
    case "general":
      return [
        {
          heading: "Предпочтения",
          rows: [
            { id: "language", text: "Язык Русский English" },
            { id: "appearance", text: "Внешний вид Авто Светлая Тёмная" },
            { id: "dock-icon", text: `${ctx.mac ? "Значок в Dock" : "Значок приложения"} Velquin Orb Quorvanta` },
            ...(ctx.signedIn && !ctx.localOnly ? [{ id: "first-setup", text: "Первая настройка Пройти снова" }] : []),
          ],
        },
        {
          heading: "Помощник Orb",
          rows: [
            { id: "orb-mode", text: "Присутствие Всегда При работе модели Не отображается" },
            { id: "orb-motion", text: "Движение Системное Уменьшенное" },
          ],
        },
        {
          heading: "Уведомления",
          rows: [
            { id: "notifications", text: "Работа модели" },
            { id: "notification-test", text: "Проверить уведомление" },
          ],
        },
      ];
    case "capabilities":
      return [
        {
          heading: "Возможности",
          rows: [
            { id: "chat-memory", text: "Сохранять историю чатов" },
            { id: "network", text: "Облачные модели" },
          ],
        },
        {
          heading: "Данные",
          rows: [
            { id: "local-only", text: "Только на этом устройстве" },
            { id: "sync-notes", text: "Синхронизация Notes" },
            { id: "sync-draw", text: "Синхронизация Draw" },
            { id: "sync-design", text: "Синхронизация Design" },
            { id: "upload-design", text: "Отправлять изменения Design при подключении" },
            { id: "export", text: "Экспорт данных Экспортировать" },
            { id: "reset", text: "Удалить локальные данные Очистить" },
          ],
        },
      ];
    case "desktop":
      return [
        {
          heading: "Запуск",
          rows: [
            { id: "launch", text: "Запуск при входе" },
            { id: "tray", text: ctx.mac ? "Строка меню" : "Системный трей" },
            { id: "keep-awake", text: `Не переводить ${ctx.os} в сон` },
          ],
        },
        {
          heading: "Горячие клавиши",
          rows: [
            { id: "settings-shortcut", text: "Настройки" },
            { id: "quick", text: "Быстрый доступ" },
            { id: "voice", text: "Голосовой ввод" },
          ],
        },
      ];
    case "code":
      return [
        {
          heading: "Внешний вид кода",
          rows: [
            { id: "font", text: "Шрифт кода" },
            { id: "size", text: "Размер шрифта" },
            { id: "wrap", text: "Переносить длинные строки" },
            { id: "ligatures", text: "Лигатуры" },
            { id: "theme", text: "Тема подсветки" },
          ],
        },
        { heading: "Состояние чатов", rows: [{ id: "classify", text: "Классификация состояний" }] },
        {
          heading: "Pull requests",
          rows: [
            { id: "auto-pr", text: "Готовить pull request" },
            { id: "autofix", text: "Следить за проверками и ревью" },
            { id: "auto-archive", text: "Архивировать после merge" },
          ],
        },
      ];
    case "profile":
      return [
        {
          heading: "Аккаунт",
          rows: [
            { id: "account", text: "Velquin ID email имя профиль войти" },
            ...(ctx.signedIn ? [{ id: "name", text: "Как к вам обращаться Имя" }] : []),
          ],
        },
        ...(ctx.signedIn
          ? [
              { heading: "Пространства", rows: [{ id: "spaces", text: "Пространства Личное команда spaces" }] },
              { heading: "Вход и безопасность", rows: [{ id: "security", text: "Недавние входы Сеансы Завершить другие сеансы Пароль Сменить пароль" }] },
              { heading: "Выход", rows: [{ id: "sign-out", text: "Выход из аккаунта Выйти" }] },
            ]
          : []),
      ];
    case "billing":
      return [
        {
          heading: "Тариф",
          rows: [
            { id: "plan", text: "Тариф plan" },
            ...(ctx.signedIn
              ? [
                  { id: "credits", text: "Кредиты баланс credits" },
                  { id: "manage", text: "Управление оплатой Открыть на сайте" },
                ]
              : []),
          ],
        },
      ];
    case "personalization":
      return [
        {
          heading: "О вас",
          rows: [
            { id: "work", text: "Род занятий работа" },
            { id: "uses", text: "Для чего вы пользуетесь Velquin" },
            { id: "instructions", text: "Постоянные указания инструкции" },
          ],
        },
        {
          heading: "Память",
          rows: [
            { id: "generate", text: "Создавать память из чатов" },
            { id: "search-chats", text: "Искать в прошлых чатах" },
            { id: "sensitive", text: "Запоминать личные темы" },
            { id: "items", text: "Что помнит Velquin Удалить Очистить память" },
          ],
        },
      ];
    case "mail":
      return [
        {
          heading: "Почта",
          rows: [
            { id: "mailboxes", text: "Подключённые ящики Gmail Яндекс Почта отключить" },
            { id: "connect", text: "Подключить ящик отправка писем управление письмами" },
            { id: "own-client", text: "Свой OAuth-клиент client ID client secret" },
          ],
        },
      ];
    case "connectors":
      return [
        { heading: "GitHub", rows: [{ id: "github", text: "Токен GitHub token pull requests" }] },
        {
          heading: "Серверы MCP",
          rows: [
            { id: "servers", text: "Удалённые серверы MCP Войти Выйти вход OAuth" },
            { id: "add-server", text: "Добавить сервер Адрес сервера" },
          ],
        },
      ];
    case "developer":
      return [
        {
          heading: "Приложение",
          rows: [
            { id: "versions", text: "Версия приложения Сборка Система версии" },
            { id: "logs", text: "Логи приложения Открыть папку логов" },
          ],
        },
        {
          heading: "Локальные MCP-серверы",
          rows: [
            { id: "local-mcp", text: "адреса endpoints draw notes worker runtime" },
            { id: "client-configs", text: "Конфигурации MCP-клиентов" },
          ],
        },
      ];
    case "archive":
      return [
        {
          heading: "Архив",
          rows: ["чаты", "заметки", "доски", "макеты"].map((n) => ({ id: n, text: `Архивированные ${n}` })),
        },
      ];
    case "trash":
      return [
        {
          heading: "Корзина",
          rows: ["чаты", "заметки", "доски", "макеты"].map((n) => ({ id: n, text: `Удалённые ${n}` })),
        },
      ];
    default: {
      const local = localModelGroups(id);
      if (local) return local;
      const section = ALL_SECTIONS.find((s) => s.id === id);
      return [{ heading: section?.label ?? id, rows: [{ id: "placeholder", text: section?.aliases ?? "" }] }];
    }
  }
}
