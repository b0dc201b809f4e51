// The chat's own texts of an answer, as the English interface shows them: each comes from the
// dictionaries, whatever numbers or durations it carries.
import { afterEach, describe, expect, it } from "vitest";
import { setActiveLanguage, translateText } from "../../i18n/translate";
import { classifyHttpFailure } from "../../model/errors";
import { ATTACH_ENDED, RETRY_WAITS } from "../session/sessionTypes";
import { closingLine, workHeader } from "./workStream";
import { answerFooter, formatDuration, groupSummary, relativeTime } from "./workText";
import { changedFilesHeader } from "./liveStatus";

afterEach(() => setActiveLanguage("ru"));

const counts = { commands: 0, reads: 0, writes: 0, searches: 0, tools: 0, declined: 0, stopped: 0, reasoningMs: 0, phases: 0 };
const NOW = Date.UTC(2026, 0, 10, 12);

describe("an answer's texts in English", () => {
  it.each([
    [workHeader("completed", 5), "Worked 5 s"],
    [workHeader("failed", 65), "Worked 1 min 5 s · with an error"],
    [workHeader("stopped", 3 * 3600 + 120), "Worked 3 h 2 min · stopped"],
    [closingLine("stopped", 12, []), "The work was stopped · in 12 s"],
    [closingLine("failed", 4, []), "The work broke off · in 4 s"],
    [answerFooter(3, 1, 2), "3 s · 1 token · 2 requests"],
    [answerFooter(12, 1500, 3), "12 s · 1.5k tokens · 3 requests"],
    [answerFooter(null, 22, 5), "22 tokens · 5 requests"],
    [groupSummary({ ...counts, searches: 34 }), "Ran 34 searches"],
    [groupSummary({ ...counts, commands: 1, reads: 2, writes: 1, tools: 3, reasoningMs: 7000 }), "Ran 1 command, read 2 files, changed 1 file, used 3 tools, thought for 7 s"],
    [groupSummary({ ...counts, commands: 2, reads: 1, searches: 1, tools: 1 }), "Ran 2 commands, read 1 file, ran 1 search, used 1 tool"],
    [groupSummary({ ...counts, declined: 8, stopped: 1 }), "Refused 8 actions, stopped 1 action"],
    [changedFilesHeader([{ path: "a.txt", added: 2, removed: 0 }, { path: "b.txt", added: 1, removed: 1 }] as never), "Changed files · 2 files · +3 −1"],
    [relativeTime(NOW - 5 * 60_000, NOW), "5 min ago"],
    [relativeTime(NOW - 3 * 86_400_000, NOW), "3 d ago"],
    [formatDuration(0.4), "0 s"],
  ])("%s", (ru, en) => {
    setActiveLanguage("en");
    expect(translateText(ru ?? "")).toBe(en);
  });

  it.each([
    [{ status: 429, body: '{"error":{"message":"Rate limit reached"}}', retryAfter: "7" }, "The provider limited the request rate (HTTP 429). Try again in 7 s. «Rate limit reached»"],
    [{ status: 429, body: "", retryAfter: null }, "The provider limited the request rate (HTTP 429). Try again in about a minute."],
    [{ status: 500, body: '{"error":{"message":"internal error"}}', retryAfter: null }, "The provider is temporarily unavailable (HTTP 500): «internal error»"],
    // the provider's own words stay as it wrote them
    [{ status: 503, body: '{"error":{"message":"сервер перегружен"}}', retryAfter: null }, "The provider is temporarily unavailable (HTTP 503): «сервер перегружен»"],
  ])("provider failure %j", (failure, en) => {
    setActiveLanguage("en");
    const { message } = classifyHttpFailure(failure);
    expect(translateText(message)).toBe(en);
    expect(translateText("Ошибка: " + message)).toBe("Error: " + en);
  });

  it.each([
    [RETRY_WAITS, "First answer the agent's question or stop the task."],
    [ATTACH_ENDED, "The interrupted task was ended: a new message starts a new one."],
    // the kernel's words for a run it ended
    ["Вызов web_search с теми же аргументами уже 8 раз завершился ошибкой. Задача остановлена, чтобы не повторять его.", "The call of web_search with the same arguments has already failed 8 times. The task was stopped so as not to repeat it."],
    ["Неизвестно, выполнилось ли действие project_write_file.", "It is unknown whether the action project_write_file was carried out."],
    ["Вы отклонили команду «touch x», а модель просила её ещё 8 раз. Задача остановлена.", "You declined the command «touch x», and the model asked for it 8 times more. The task was stopped."],
    ["Команда «npm test» уже 3 раза завершилась ошибкой. Задача остановлена, чтобы не повторять её.", "The command «npm test» has already failed 3 times. The task was stopped so as not to repeat it."],
  ])("%s", (ru, en) => {
    setActiveLanguage("en");
    expect(translateText(ru)).toBe(en);
  });

  it("a slot whose Russian words are unknown leaves the text as it is", () => {
    setActiveLanguage("en");
    expect(translateText("Работал как проклятый")).toBe("Работал как проклятый");
  });
});
