import { afterEach, describe, expect, it } from "vitest";
import { setActiveLanguage, translateText } from "../../i18n/translate";
import { toolCount } from "./shared";

afterEach(() => setActiveLanguage("ru"));

// what a server's start says of its tools, with the noun agreeing with the count, and in English
describe("a started server's tool count", () => {
  it.each([
    [1, "Подключён: 1 инструмент.", "Connected: 1 tool."],
    [3, "Подключён: 3 инструмента.", "Connected: 3 tools."],
    [13, "Подключён: 13 инструментов.", "Connected: 13 tools."],
    [21, "Запущен: 21 инструмент.", "Running: 21 tools."],
  ])("%i tools", (n, _, en) => {
    const ru = `${n === 21 ? "Запущен" : "Подключён"}: ${toolCount(n)}.`;
    expect(ru).toBe(_);
    setActiveLanguage("en");
    expect(translateText(ru)).toBe(en);
  });

  it("names the server it added", () => {
    const text = "Сервер «Everything» запущен: " + toolCount(2) + ". Они доступны в новых задачах чата.";
    expect(text).toBe("Сервер «Everything» запущен: 2 инструмента. Они доступны в новых задачах чата.");
    setActiveLanguage("en");
    expect(translateText(text)).toBe("The server “Everything” is running: 2 tools. They are available in new chat tasks.");
  });
});
