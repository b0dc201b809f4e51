import { afterEach, describe, expect, it } from "vitest";
import { setActiveLanguage, translateText } from "../../i18n/translate";
import { mailboxRights } from "./MailSettings";

afterEach(() => setActiveLanguage("ru"));

describe("a mailbox's rights", () => {
  it.each([
    [true, true, "Чтение, отправка и управление письмами", "Reading, sending and managing messages"],
    [true, false, "Чтение и отправка", "Reading and sending"],
    [false, true, "Чтение и управление письмами", "Reading and managing messages"],
    [false, false, "Только чтение", "Read only"],
  ])("send %s, manage %s: «%s», in English «%s»", (canSend, canManage, ru, en) => {
    const text = mailboxRights({ canSend, canManage });
    expect(text).toBe(ru);
    setActiveLanguage("en");
    expect(translateText(text)).toBe(en);
  });
});
