import { describe, expect, it } from "vitest";
import { codeSentHint, needsSecondFactor, readFailure, sessionFromResult, signInFromResult, toastFor } from "./authResult";
import { codeComplete, codeDigits, deriveUsername, detailsError, detailsReady, isRegistrationEmail } from "./fields";
import { LEGAL_DOCUMENTS, buildLegalChoice, legalChoiceOutdated } from "./legal";

describe("code fields", () => {
  it.each([
    ["123456", "123456", true],
    ["12-34 56", "123456", true],
    [" 1 2 3 - 4 5 6 ", "123456", true],
    ["12345", "12345", false],
    ["1234567", "123456", true],
    ["abc", "", false],
    ["код: 98x76y54", "987654", true],
  ])("%j keeps %j", (typed, kept, complete) => {
    expect(codeDigits(typed)).toBe(kept);
    expect(codeComplete(codeDigits(typed))).toBe(complete);
  });
});

describe("registration fields", () => {
  it.each([
    ["anna@example.com", true],
    ["  anna@example.com  ", true],
    ["anna@example", false],
    ["anna example@x.com", false],
    ["@example.com", false],
    ["anna@.com", false],
    ["anna@example.", false],
    ["", false],
  ])("e-mail %j accepted: %s", (email, ok) => {
    expect(isRegistrationEmail(email)).toBe(ok);
  });

  it.each([
    ["Иван Smith", "ivan@example.com", "smith"],
    ["", "a@example.com", "a"],
    ["", "Anna.Petrova@example.com", "anna-petrova"],
    ["  John_Doe  ", "x@y.z", "john_doe"],
    ["--__Bob--", "x@y.z", "bob"],
    ["a..b", "x@y.z", "a-b"],
    ["Ёж", "hedgehog@y.z", ""],
  ])("login %j with %j gives @%s", (login, email, name) => {
    expect(deriveUsername(login, email)).toBe(name);
  });

  const form = { name: "Анна", username: "anna", password: "12345678", termsAccepted: true };
  it.each([
    [form, null],
    [{ ...form, name: " А " }, "Заполните имя, логин и пароль от 8 символов."],
    [{ ...form, username: "a" }, "Заполните имя, логин и пароль от 8 символов."],
    [{ ...form, password: "1234567" }, "Заполните имя, логин и пароль от 8 символов."],
    [{ ...form, termsAccepted: false }, "Примите пользовательское соглашение."],
  ])("details %j: %s", (f, error) => {
    expect(detailsError(f)).toBe(error);
    expect(detailsReady(f)).toBe(error === null);
  });

  it("a one-letter e-mail name with no login keeps the button off", () => {
    expect(detailsReady({ ...form, username: deriveUsername("", "a@example.com") })).toBe(false);
  });
});

describe("sign-in answers", () => {
  it.each([
    ["auth:code expired", "x", { code: "auth", message: "Код неверный или устарел. Запросите новый код." }],
    ["Error invoking remote method 'auth_email_confirm': Error: auth:wrong", "x", { code: "auth", message: "wrong" }],
    ["validation:Введите email", "x", { code: "validation", message: "Введите email" }],
    ["auth:", "Не удалось подтвердить код", { code: "auth", message: "Не удалось подтвердить код" }],
    [new Error("plain failure"), "x", { code: null, message: "plain failure" }],
    [{ message: "network:Нет связи" }, "x", { code: "network", message: "Нет связи" }],
  ])("failure %j reads as %j", (error, fallback, read) => {
    expect(readFailure(error, fallback)).toEqual(read);
  });

  it.each([
    ["denied", "access_denied", { title: "Вход отменён", tone: "notice", description: "access_denied" }],
    ["timeout", "Время авторизации истекло", { title: "Время истекло", tone: "notice", description: "Время авторизации истекло" }],
    ["network", "", { title: "Нет соединения", tone: "error", description: "Попробуйте ещё раз." }],
    ["config", "bad", { title: "Не удалось войти", tone: "error", description: "bad" }],
    ["system", "x", { title: "Не удалось войти", tone: "error", description: "x" }],
    ["auth", "x", { title: "Не удалось войти", tone: "error", description: "x" }],
    ["weird", "x", { title: "Не удалось войти", tone: "error", description: "x" }],
    [null, "x", { title: "Не удалось войти", tone: "error", description: "x" }],
  ] as const)("toast of %s", (code, message, toast) => {
    expect(toastFor(code, message)).toEqual(toast);
  });

  it("builds the session from the token, else from the session member", () => {
    const token = { access_token: "a", refreshable: true };
    expect(sessionFromResult({ provider: "velquin", token, rawProfile: { x: 1 } }, "yandex", 5)).toEqual({
      provider: "velquin",
      token,
      rawProfile: { x: 1 },
      authenticatedAt: 5,
    });
    expect(sessionFromResult({ session: token }, "email", 5)).toEqual({
      provider: "email",
      token,
      rawProfile: null,
      authenticatedAt: 5,
    });
    expect(sessionFromResult({ user: { email: "a@b.c" } }, "email")).toBeNull();
  });

  it("signs in with the e-mail answer's profile and refuses an answer without an e-mail", () => {
    const answer = { status: "ok", provider: "email", token: { access_token: "t" }, user: { id: "u-1", email: "anna@example.com", name: "Anna" } };
    const { user, session } = signInFromResult(answer, "email", 1);
    expect(user).toMatchObject({ id: "u-1", email: "anna@example.com", name: "Anna", provider: "email" });
    expect(session?.token).toEqual({ access_token: "t" });
    expect(() => signInFromResult({ token: {} }, "email")).toThrow("Ответ авторизации не содержит email пользователя");
  });

  it("never takes a second-factor answer for a sign-in", () => {
    expect(needsSecondFactor({ status: "mfa_required" })).toBe(true);
    expect(needsSecondFactor({ status: "ok", token: {} })).toBe(false);
    expect(() => signInFromResult({ status: "mfa_required" }, "email")).toThrow();
  });

  it.each([
    [{ message: "Письмо уже в пути" }, "a@b.c", { text: "Письмо уже в пути" }],
    [{ message: "  " }, "a@b.c", { text: "Код отправлен на {email}. Он действует 10 минут.", values: { email: "a@b.c" } }],
    [{ sent: true }, "a@b.c", { text: "Код отправлен на {email}. Он действует 10 минут.", values: { email: "a@b.c" } }],
    [null, "a@b.c", { text: "Код отправлен на {email}. Он действует 10 минут.", values: { email: "a@b.c" } }],
  ])("hint after %j", (answer, email, hint) => {
    expect(codeSentHint(answer, email)).toEqual(hint);
  });
});

describe("legal choice", () => {
  it("is built from the built-in documents and passes their check", () => {
    const choice = buildLegalChoice(false);
    expect(typeof choice).toBe("object");
    if (typeof choice === "string") return;
    expect(choice).toMatchObject({ terms_accepted: true, profile_consent: false, terms_version: LEGAL_DOCUMENTS.terms.version });
    for (const hash of [choice.terms_hash, choice.terms_pdf_hash, choice.consent_hash, choice.consent_pdf_hash])
      expect(hash).toMatch(/^[0-9a-f]{64}$/);
    expect(legalChoiceOutdated(choice)).toBeNull();
  });

  it("refuses a consent that is not a yes or no, and a choice made for other documents", () => {
    expect(buildLegalChoice(undefined)).toBe("Укажите выбор обработки дополнительных данных профиля.");
    const choice = buildLegalChoice(true);
    if (typeof choice === "string") throw new Error(choice);
    expect(legalChoiceOutdated({ ...choice, consent_version: "2020-01-01" })).toBe(
      "Редакция документов изменилась. Ознакомьтесь с текущими документами.",
    );
  });
});
