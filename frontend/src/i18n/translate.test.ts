import { afterEach, describe, expect, it } from "vitest";
import { localiseError, makeTranslator, setActiveLanguage, translateText, displayLocale } from "./translate";
import { errorText } from "../bridge/bridge";
import { ruPlural } from "./rules";
import { applyDocumentLanguage } from "./documentTranslator";

afterEach(() => {
  applyDocumentLanguage("ru");
  document.body.innerHTML = "";
});

describe("rules and lookups in English", () => {
  it.each([
    ["1 файл", "1 file"],
    ["3 файла", "3 files"],
    ["21 файл", "21 files"],
    ["11 файлов", "11 files"],
    ["1 тест упал", "1 test failed"],
    ["5 тестов упали", "5 tests failed"],
    ["2 ядра", "2 cores"],
    ["задачи 3/7", "tasks 3/7"],
    ["5 мин назад", "5 min ago"],
    ["2 дн. назад", "2 d ago"],
    ["вчера в 12:30", "yesterday at 12:30"],
    ["Анна, чем займемся?", "Анна, what shall we do?"],
    ["Продолжить", "Continue"],
    ["Все изменения", "All changes"],
    ["Настройки:", "Settings:"],
    ["  Продолжить  ", "  Continue  "],
    ["Настройки · Архив", "Settings · Archive"],
    ["Настройки ⌘,", "Settings ⌘,"],
    ["Продолжить. Назад.", "Continue. Back."],
    ["Загрузка…", "Loading…"],
    // the second sentence is unknown: the whole text stays Russian
    ["Продолжить. Совсем неизвестная фраза.", "Продолжить. Совсем неизвестная фраза."],
    ["Фраза, которой нет в словаре", "Фраза, которой нет в словаре"],
    ["plain latin text", "plain latin text"],
    ["Получен текст из src/a.ts.", "Got the text of src/a.ts."],
    ["Режим: выполнение", "Mode: execution"],
    ["Выполнено 1 из 2", "Done 1 of 2"],
    ["Запустить сервер «Everything»?", "Start the server “Everything”?"],
    [
      "Ошибка: MCP «everything»: не удалось скачать пакет: нет связи с реестром npm (EAI_AGAIN). Проверьте подключение к интернету и запустите сервер снова.",
      "Error: MCP “everything”: the package could not be downloaded: the npm registry cannot be reached (EAI_AGAIN). Check the internet connection and start the server again.",
    ],
    ["MCP OAuth: нужно войти в сервис с правами «mcp:basic mcp:write»", "MCP OAuth: sign-in to the service with the rights “mcp:basic mcp:write” needed"],
    // a list's parts with no Russian in them are names and stay
    ["Gmail, Яндекс Почта", "Gmail, Yandex Mail"],
    ["Gmail, Неизвестная почта", "Gmail, Неизвестная почта"],
    ["Подключён: инструментов 13", "Connected: 13 tools"],
    ["Подключён, вход выполнен: инструментов 1", "Connected and signed in: 1 tool"],
    ["Model Context Protocol · ≈14 инстр.", "Model Context Protocol · ≈14 tools"],
    ["Vercel · ≈1 инстр.", "Vercel · ≈1 tool"],
    ["Выполнена 1 команда, прочитан 1 файл, выполнено 2 поиска", "Ran 1 command, read 1 file, ran 2 searches"],
    ["Код возврата: 0", "Exit code: 0"],
    ["Размер 12 KB", "Size 12 KB"],
    // a phrase that begins with the word is not a size: it is looked up whole, or stays Russian whole
    ["Размер запроса по данным провайдера; разбивка — оценка.", "Request size as the provider reports it; the breakdown is an estimate."],
    ["Размер неизвестной штуки", "Размер неизвестной штуки"],
    // the core's texts the interface shows as its own, with the system's words kept as they came
    ["Система отклонила защиту от сна: logind: denied", "The system refused to keep the computer awake: logind: denied"],
    [
      "Не найден stdio bridge Velquin Draw MCP. Установите velquin-draw-mcp или задайте VELQUIN_DRAW_MCP_DIR.",
      "The stdio bridge of Velquin Draw MCP was not found. Install velquin-draw-mcp or set VELQUIN_DRAW_MCP_DIR.",
    ],
  ])("%s → %s", (ru, en) => {
    setActiveLanguage("en");
    expect(translateText(ru)).toBe(en);
  });

  it("leaves everything alone while Russian is active", () => {
    setActiveLanguage("ru");
    expect(translateText("3 файла")).toBe("3 файла");
    expect(displayLocale()).toBe("ru-RU");
  });

  it.each([
    [1, "one"], [2, "few"], [4, "few"], [5, "many"], [11, "many"], [12, "many"], [14, "many"],
    [21, "one"], [22, "few"], [111, "many"], [101, "one"],
  ])("Russian plural form of %i is %s", (n, form) => {
    expect(ruPlural(n, "one", "few", "many")).toBe(form);
  });
});

describe("makeTranslator", () => {
  it("fills placeholders in either language", () => {
    expect(makeTranslator("en")("Не переводить {os} в сон", { os: "Windows" })).toBe("Keep Windows awake");
    expect(makeTranslator("ru")("Не переводить {os} в сон", { os: "Windows" })).toBe("Не переводить Windows в сон");
  });

  it("turns the few English source texts into Russian", () => {
    expect(makeTranslator("ru")("Add to project")).toBe("Добавить в проект");
    expect(makeTranslator("en")("Add to project")).toBe("Add to project");
    expect(makeTranslator("de")("Pin")).toBe("Закрепить");
  });
});

describe("English errors of the core and the account service in the Russian interface", () => {
  it.each([
    // the account service's own words, with the code the sign-in screens read kept in front
    ["auth:code expired", "auth:Код неверный или устарел. Запросите новый код."],
    ["code expired", "Код неверный или устарел. Запросите новый код."],
    ["auth:expired", "auth:Срок действия входа истёк. Войдите снова."],
    ["auth:User inactive", "auth:Аккаунт неактивен"],
    ["denied:access_denied", "denied:Доступ отклонён"],
    ["system:OAuth callback state mismatch", "system:Ответ входа не совпал с запросом. Попробуйте ещё раз."],
    ["Auth token is required", "Нужно войти в Velquin ID"],
    // global shortcuts
    [
      'the key combination "Control+Shift+Space" could not be registered: another application holds it',
      "Не удалось зарегистрировать сочетание «Control+Shift+Space»: его уже занимает другое приложение",
    ],
    [
      "global shortcuts need an X11 session: this session (Wayland) offers no way to register them",
      "Глобальные сочетания клавиш работают только в сеансе X11: в этом сеансе (Wayland) их нельзя зарегистрировать",
    ],
    ['invalid accelerator "Control+Foo": unknown key "Foo"', "Неверное сочетание клавиш «Control+Foo»: неизвестная клавиша «Foo»"],
    ["a global shortcut needs the desktop window; this host runs without one", "В браузерной версии недоступно: глобальные сочетания клавиш"],
    ["a camera needs the desktop window; this host runs without one", "Доступно только в окне приложения"],
    // the system's own parts
    [
      "Platform secure storage failure: Object does not exist at path /org/freedesktop/secrets/collection/login",
      "Сбой системного хранилища секретов: объект не найден: /org/freedesktop/secrets/collection/login",
    ],
    ["Platform secure storage failure: locked", "Сбой системного хранилища секретов: locked"],
    ["xdg-open failed (exit status 4)", "Команда xdg-open завершилась с ошибкой (код 4)"],
    ["the default browser could not be started: No such file", "Не удалось запустить браузер по умолчанию: No such file"],
    // left as they came: unknown English, texts already Russian, and what screens match on
    ["something nobody translated", "something nobody translated"],
    ["auth:something nobody translated", "auth:something nobody translated"],
    ["Windows отклонила защиту от сна: logind: denied", "Windows отклонила защиту от сна: logind: denied"],
    ["HTTP 404: not found", "HTTP 404: not found"],
    ["Заметка не найдена (HTTP 404)", "Заметка не найдена (HTTP 404)"],
  ])("%s → %s", (en, ru) => {
    setActiveLanguage("ru");
    expect(localiseError(en)).toBe(ru);
    expect(errorText(new Error(en))).toBe(ru);
    expect(errorText(en)).toBe(ru);
  });

  it("leaves the English texts alone while English is active", () => {
    setActiveLanguage("en");
    expect(errorText("auth:code expired")).toBe("auth:code expired");
    setActiveLanguage("ru");
  });
});

describe("a failed network request, in the interface's language", () => {
  it.each([
    [
      "HTTP request failed: Could not resolve host: releases.example.org",
      "ru",
      "Не удалось найти сервер releases.example.org: нет связи с интернетом или адрес указан с ошибкой. Проверьте подключение и адрес, затем повторите. (Could not resolve host: releases.example.org)",
    ],
    [
      "HTTP request failed: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
      "ru",
      "Не удалось подключиться к 127.0.0.1:9: сервер не отвечает. Проверьте, что он запущен и адрес верный, затем повторите. (Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server)",
    ],
    [
      "HTTP request failed: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
      "en",
      "Could not connect to 127.0.0.1:9: the server does not answer. Check that it is running and the address is right, then try again. (Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server)",
    ],
    // what the text said before and after the failure stays
    [
      "Не подключены: github (HTTP request failed: Could not resolve host: api.github.com).",
      "ru",
      "Не подключены: github (Не удалось найти сервер api.github.com: нет связи с интернетом или адрес указан с ошибкой. Проверьте подключение и адрес, затем повторите. (Could not resolve host: api.github.com)).",
    ],
    ["HTTP request failed: Operation timed out after 20000 milliseconds with 0 bytes received", "ru", "Сервер не ответил вовремя. Проверьте подключение и повторите. (Operation timed out after 20000 milliseconds with 0 bytes received)"],
    ["HTTP request failed: SSL certificate problem: self-signed certificate", "en", "A secure connection could not be made: the server's certificate was not accepted. Check the address and the proxy settings. (SSL certificate problem: self-signed certificate)"],
    ["HTTP request failed: Recv failure: Connection reset by peer", "ru", "Сетевой запрос не удался. Проверьте подключение и повторите. (Recv failure: Connection reset by peer)"],
    ["Failed to fetch", "ru", "Нет связи с Velquin Desktop: приложение закрыто, перезапускается или сеть недоступна. Запустите приложение и обновите страницу."],
    ["TypeError: Failed to fetch", "en", "No connection to Velquin Desktop: the application is closed or restarting, or the network is down. Start the application and reload the page."],
    // anything else is left to the other rules
    ["port 7610 is taken", "ru", "Порт 7610 занят"],
  ] as const)("%s (%s)", (raw, language, shown) => {
    expect(localiseError(raw, language)).toBe(shown);
  });
});

describe("document translator", () => {
  const flush = () => new Promise((r) => setTimeout(r, 0));

  it("rewrites the page and restores every text on switching back", async () => {
    document.body.innerHTML = `
      <div id="a">Продолжить</div>
      <button id="b" title="Настройки" aria-label="Назад">3 файла</button>
      <div contenteditable="true" id="c">Мой текст Продолжить</div>
      <textarea id="d" placeholder="Поиск">Продолжить</textarea>
      <pre id="e">Продолжить</pre>
      <div data-no-translate><span id="f">Продолжить</span></div>
      <input id="g" data-no-translate aria-label="Назад" title="Настройки" value="Продолжить">
      <div data-no-translate><select id="h" aria-label="Поиск"><option>Продолжить</option></select></div>`;
    applyDocumentLanguage("en");
    const $ = (id: string) => document.getElementById(id) as HTMLElement;
    expect($("a").textContent).toBe("Continue");
    expect($("b").textContent).toBe("3 files");
    expect($("b").title).toBe("Settings");
    expect($("b").getAttribute("aria-label")).toBe("Back");
    expect($("c").textContent).toBe("Мой текст Продолжить");
    expect(($("d") as HTMLTextAreaElement).value).toBe("Продолжить");
    expect($("d").getAttribute("placeholder")).toBe("Search");
    expect($("e").textContent).toBe("Продолжить");
    expect($("f").textContent).toBe("Продолжить");
    // a field's value is the user's; its label and hint are the page's
    expect([$("g").getAttribute("aria-label"), $("g").title, ($("g") as HTMLInputElement).value]).toEqual(["Back", "Settings", "Продолжить"]);
    expect([$("h").getAttribute("aria-label"), $("h").textContent]).toEqual(["Search", "Продолжить"]);

    const added = document.createElement("p");
    added.textContent = "Назад";
    document.body.append(added);
    await flush();
    expect(added.textContent).toBe("Back");

    // the screen writes a new Russian text into a translated node
    ($("a").firstChild as Text).data = "Закрыть";
    await flush();
    expect($("a").textContent).toBe("Close");

    applyDocumentLanguage("ru");
    expect($("a").textContent).toBe("Закрыть");
    expect($("b").textContent).toBe("3 файла");
    expect($("b").title).toBe("Настройки");
    expect($("d").getAttribute("placeholder")).toBe("Поиск");
    expect(added.textContent).toBe("Назад");
  });

  it("does nothing when the language is already active", () => {
    document.body.innerHTML = `<div id="a">Продолжить</div>`;
    applyDocumentLanguage("ru");
    expect(document.getElementById("a")?.textContent).toBe("Продолжить");
  });
});

