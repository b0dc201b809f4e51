// Sign-in, registration and the first-setup wizard against the real core and the fake account service.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { readFileSync } from "node:fs";
import { SEEN_RELEASE, ensureArtifacts, launchBrowser, seedStorage, startCore, startModels } from "./harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const dir = ensureArtifacts();
let account;
let core;
let browser;

function startAccountService() {
  const child = spawn(process.execPath, [resolve(here, "../../testing/fake-account/server.mjs")], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  return new Promise((resolveService, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = /PORT (\d+)/.exec(out);
      if (m) {
        const base = `http://127.0.0.1:${m[1]}`;
        resolveService({
          base,
          requests: async () => (await fetch(`${base}/__control/requests`)).json(),
          stop: () => new Promise((r) => (child.exitCode != null ? r() : (child.once("exit", r), child.stdin.end()))),
        });
      }
    });
    child.on("exit", (code) => reject(new Error(`fake account service exited with ${code}`)));
  });
}

before(async () => {
  account = await startAccountService();
  // the core reads its sign-in configuration, and so the account service's address, from here
  process.env.VELQUIN_AUTH_CONFIG_URL = `${account.base}/.well-known/velquin-desktop-auth.json`;
  // account requests do not read that configuration; nothing here may reach the real service
  process.env.VELQUIN_ID_API_BASE_URL = `${account.base}/api/id`;
  core = await startCore();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await core?.stop();
  await account?.stop();
});

async function openSignIn() {
  const page = await browser.context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  await seedStorage(page, SEEN_RELEASE);
  await page.goto(core.url);
  await page.getByRole("button", { name: "Начать" }).click();
  await page.getByRole("heading", { name: "Вход", exact: true }).waitFor();
  return { page, problems };
}

async function askForCode(page, email) {
  await page.getByPlaceholder("Введите почту").fill(email);
  await page.getByRole("button", { name: "Продолжить с почтой" }).click();
  await page.getByRole("heading", { name: "Проверьте почту", exact: true }).waitFor();
}

const wizardTitle = (page, text) => page.locator(".setup-title", { hasText: text }).waitFor();
const storedJson = (page, key) => page.evaluate((k) => JSON.parse(localStorage.getItem(k) ?? "null"), key);

describe("sign-in", () => {
  it("signs in with an e-mail code, walks the first setup to the end and reaches the workspace", async () => {
    const { page, problems } = await openSignIn();
    await page.screenshot({ path: join(dir, "signin.png") });
    await askForCode(page, "anna@example.com");
    await page.getByText("Код отправлен на anna@example.com. Он действует 10 минут.").waitFor();
    // a pasted code keeps only its digits, and six digits confirm with Enter
    await page.getByLabel("Код из письма").fill("12-34 56");
    assert.equal(await page.getByLabel("Код из письма").inputValue(), "123456");
    await page.getByLabel("Код из письма").press("Enter");

    await wizardTitle(page, "Выберите оформление");
    await page.screenshot({ path: join(dir, "setup-theme.png") });
    assert.equal(await page.getByRole("button", { name: "Назад" }).count(), 0);
    await page.getByRole("button", { name: "Тёмная" }).click();
    await page.getByRole("button", { name: "Продолжить", exact: true }).click();

    await wizardTitle(page, "Как к вам обращаться?");
    const name = page.getByPlaceholder("Имя");
    assert.equal(await name.inputValue(), "Anna");
    await name.fill("Аня");
    await name.press("Enter");

    await wizardTitle(page, "Чем вы занимаетесь?");
    await page.getByRole("button", { name: "Дизайн" }).click();
    await page.getByRole("button", { name: "Продолжить", exact: true }).click();

    await wizardTitle(page, "Для чего вам Velquin?");
    await page.getByRole("button", { name: /Программирование/ }).click();
    await page.getByRole("button", { name: "Продолжить", exact: true }).click();

    // no catalogue and no local model server on this machine: nothing to recommend
    await wizardTitle(page, "Первая модель");
    await page.getByText("Модели работают на этом компьютере, без интернета.").waitFor();
    assert.equal(await page.getByRole("button", { name: /Выберу позже/ }).getAttribute("aria-pressed"), "true");
    await page.screenshot({ path: join(dir, "setup-model.png") });
    await page.getByRole("button", { name: "Продолжить", exact: true }).click();

    await wizardTitle(page, "Velquin всегда под рукой");
    assert.deepEqual(await page.locator(".setup-keys kbd").allTextContents(), ["Ctrl", "Shift", "Space"]);
    await page.getByRole("button", { name: "Продолжить", exact: true }).click();

    await wizardTitle(page, "Память");
    await page.getByRole("button", { name: "Продолжить", exact: true }).click();

    await wizardTitle(page, "Откуда вы узнали о Velquin?");
    await page.getByRole("button", { name: "Хабр или статья" }).click();
    await page.getByRole("button", { name: "Продолжить", exact: true }).click();

    await wizardTitle(page, "Всё готово");
    await page.getByRole("button", { name: "Открыть Velquin" }).click();
    await page.locator(".sidebar-search input").waitFor();

    const settings = await storedJson(page, "velquin_desktop_settings_v1");
    assert.equal(settings.appearance, "dark");
    assert.equal(settings.profile.work, "Дизайн");
    assert.deepEqual(settings.profile.uses, ["code"]);
    assert.ok((await storedJson(page, "velquin-desktop.setup.v1"))["u-1"]);
    const state = await storedJson(page, "velquin_desktop_state");
    assert.equal(state.step, "workspace");
    assert.equal(state.authSession.token, null, "the token stays out of localStorage");
    const profile = (await account.requests()).find((r) => r.method === "PUT" && r.path.endsWith("/profile"));
    assert.ok(profile, "the chosen name went to the account service");
    assert.equal(JSON.parse(profile.body).preferred_name, "Аня");
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("shows a wrong code in Russian, not the account service's English, and stays on the code stage", async () => {
    const { page } = await openSignIn();
    await askForCode(page, "anna@example.com");
    await page.getByLabel("Код из письма").fill("000000");
    await page.getByRole("button", { name: "Подтвердить", exact: true }).click();
    await page.getByRole("alert").filter({ hasText: "Код неверный или устарел. Запросите новый код." }).waitFor();
    await page.getByRole("heading", { name: "Проверьте почту", exact: true }).waitFor();
    await page.getByRole("button", { name: "Другая почта" }).click();
    await page.getByRole("heading", { name: "Вход", exact: true }).waitFor();
    assert.equal(await page.getByRole("alert").count(), 0);
    await page.close();
  });

  it("asks for the second factor before signing in, and the wizard can be skipped", async () => {
    const { page } = await openSignIn();
    await askForCode(page, "mfa@example.com");
    await page.getByLabel("Код из письма").fill("123456");
    await page.getByRole("button", { name: "Подтвердить", exact: true }).click();
    await page.getByRole("heading", { name: "Подтверждение входа", exact: true }).waitFor();
    assert.equal(await storedJson(page, "velquin-desktop.setup.v1"), null);
    assert.equal((await storedJson(page, "velquin_desktop_state"))?.user ?? null, null);
    await page.getByLabel("Код двухфакторной проверки").fill("654321");
    await page.getByRole("button", { name: "Подтвердить", exact: true }).click();
    await wizardTitle(page, "Выберите оформление");
    await page.getByRole("button", { name: "Пропустить настройку" }).click();
    await page.locator(".sidebar-search input").waitFor();
    assert.ok((await storedJson(page, "velquin-desktop.setup.v1"))["u-2"]);
    await page.close();
  });
});

describe("the first setup with a local model server", () => {
  it("starts the first chat on the model it found and keeps the release notes for an update", async () => {
    const models = await startModels();
    const page = await browser.context.newPage();
    try {
      await seedStorage(page, {
        "velquin_desktop_model_providers_v1:u-1": { lmstudio: { enabled: true, baseUrl: models.base }, ollama: { enabled: false, baseUrl: "http://127.0.0.1:9" } },
      });
      await page.goto(core.url);
      await page.getByRole("button", { name: "Начать" }).click();
      await askForCode(page, "anna@example.com");
      await page.getByLabel("Код из письма").fill("123456");
      await page.getByLabel("Код из письма").press("Enter");
      await wizardTitle(page, "Выберите оформление");
      for (let i = 0; i < 4; i++) await page.getByRole("button", { name: "Продолжить", exact: true }).click();
      await wizardTitle(page, "Первая модель");
      await page.getByText("На компьютере уже есть модели — можно начать с них.").waitFor();
      await page.getByRole("button", { name: "Пропустить настройку" }).click();

      await page.getByTestId("model-picker").filter({ hasText: "chat-local-7b" }).waitFor();
      const version = readFileSync(resolve(here, "../../VERSION"), "utf8").trim();
      assert.ok((await page.evaluate(() => localStorage.getItem("velquin-desktop.whats-new.v1")))?.startsWith(version + "@"), "the installed version's notes count as seen");
      await page.getByTestId("composer-input").fill("Привет");
      await page.getByTestId("composer-send").click();
      await page.getByTestId("message-assistant").filter({ hasText: "Это ответ модели на: Привет" }).waitFor({ timeout: 90_000 });
      assert.equal(await page.getByRole("dialog", { name: "Что нового" }).count(), 0);
    } finally {
      await page.close();
      await models.stop();
    }
  });
});

describe("registration", () => {
  it("creates an account with a code, a profile and the accepted agreement, then opens the first setup", async () => {
    const { page } = await openSignIn();
    await page.getByRole("button", { name: "Создать Velquin ID" }).click();
    await page.getByRole("heading", { name: "Создать Velquin ID", exact: true }).waitFor();
    const email = page.getByPlaceholder("Рабочая почта");
    await email.fill("new@example");
    assert.equal(await page.getByRole("button", { name: "Продолжить", exact: true }).isDisabled(), true);
    await email.fill("new.person@example.com");
    await page.getByRole("button", { name: "Продолжить", exact: true }).click();
    await page.getByLabel("Код из письма").fill("123456");
    await page.getByRole("button", { name: "Подтвердить", exact: true }).click();

    await page.getByRole("heading", { name: "Профиль", exact: true }).waitFor();
    await page.getByPlaceholder("Имя").fill("Новый Человек");
    await page.getByPlaceholder("Логин").fill("Новый Person");
    await page.getByText("Ваш адрес в Velquin: @person").waitFor();
    await page.getByPlaceholder("Пароль, от 8 символов").fill("long-password");
    const create = page.getByRole("button", { name: "Создать аккаунт" });
    assert.equal(await create.isDisabled(), true, "the agreement is not accepted yet");
    await page.locator(".auth-check").first().locator("input").check();
    await create.click();
    await wizardTitle(page, "Выберите оформление");

    const sent = (await account.requests()).find((r) => r.path === "/api/id/auth/register");
    const body = JSON.parse(sent.body);
    assert.equal(body.username, "person");
    assert.equal(body.full_name, "Новый Человек");
    assert.equal(body.legal.terms_accepted, true);
    assert.equal(body.legal.profile_consent, false);
    assert.match(body.email_verification_token, /^evt-/);
    await page.close();
  });
});
