// The Inbox in Chromium against the real core and the mail stand-in: a mailbox is connected in the
// mail settings through the maker's broker, a message is read (its HTML in a frame that runs no
// script, its pictures held back), and answered through the two steps of sending.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { SEEN_RELEASE, SIGNED_IN, ensureArtifacts, invoke, launchBrowser, seedStorage, startCore, startMailStandIn } from "./harness.mjs";

const ACCOUNT = SIGNED_IN.user.id;
const part = (v) => Buffer.from(JSON.stringify(v)).toString("base64url");
// a sign-in token of the seeded account as the broker routes read it (claims only)
const JWT = `${part({ alg: "none" })}.${part({ sub: ACCOUNT, aud: "velquin-platform", account_id: 7, iss: "velquin-id", type: "access", exp: Math.floor(Date.now() / 1000) + 86400 })}.sig`;
const TOKEN = { access_token: JWT, token_type: "Bearer", refreshable: false };
const dir = ensureArtifacts();
let mail;
let core;
let browser;
let bin;

const RAW = [
  "From: =?utf-8?B?0JDQvdC90LA=?= <ann@example.org>",
  "To: tester@example.com",
  "Subject: =?utf-8?B?0JLRgdGC0YDQtdGH0LAg0LIg0YfQtdGC0LLQtdGA0LM=?=",
  "Message-ID: <meet-42@mail.example.org>",
  "Date: Tue, 05 Mar 2024 10:00:00 +0000",
  "MIME-Version: 1.0",
  'Content-Type: text/html; charset="utf-8"',
  "",
  '<p>Привет! Встречаемся в <b>четверг</b>.</p><img src="http://127.0.0.1:9/img/pixel.gif"><script>window.top.postMessage("pwned", "*"); document.title = "pwned";</script>',
  "",
].join("\r\n");

async function control(body) {
  await fetch(`${mail.base}/__control`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
}

before(async () => {
  mail = await startMailStandIn();
  await control({
    email: "tester@example.com",
    googleConsent: `${mail.base}/o/oauth2/v2/auth`,
    broker: { pendingClaims: 1, status: "ready", grantRights: null, providers: [{ provider: "google", ready: true }, { provider: "yandex", ready: true }] },
    gmail: { unread: 1, messages: [{ id: "m42", threadId: "thread42", labelIds: ["INBOX", "UNREAD"], raw: RAW, internalDate: String(Date.UTC(2024, 2, 5, 10)), snippet: "Привет! Встречаемся в четверг." }] },
  });
  // the consent page opens in "the user's browser": here a program that only takes the address
  bin = mkdtempSync(join(tmpdir(), "velquin-e2e-open-"));
  writeFileSync(join(bin, "xdg-open"), "#!/bin/sh\nexit 0\n");
  chmodSync(join(bin, "xdg-open"), 0o755);
  core = await startCore({
    VELQUIN_GMAIL_API_ORIGIN: mail.base,
    VELQUIN_MAIL_API_ORIGIN: mail.base,
    VELQUIN_GOOGLE_OAUTH_AUTHORIZE_URL: `${mail.base}/o/oauth2/v2/auth`,
    PATH: `${bin}:${process.env.PATH}`,
  });
  browser = await launchBrowser();
  const saved = await invoke(core, "secure_store_set", { payload: { key: "velquin.authSession.token", value: JSON.stringify(TOKEN), account: ACCOUNT } });
  assert.equal(saved.ok, true, JSON.stringify(saved));
});

after(async () => {
  await browser?.close();
  await core?.stop();
  await mail?.stop();
  if (bin) rmSync(bin, { recursive: true, force: true });
});

describe("the Inbox", () => {
  it("connects a mailbox, reads a message safely and answers it", async () => {
    const page = await browser.context.newPage();
    const problems = [];
    page.on("pageerror", (e) => problems.push(e.message));
    await seedStorage(page, {
      ...SEEN_RELEASE,
      velquin_desktop_state: { ...SIGNED_IN, authSession: { provider: "velquin", authenticatedAt: Date.now(), token: null } },
    });
    await page.goto(core.url);
    await page.locator('.rail [data-service="inbox"]').click();
    await page.getByTestId("inbox-empty").waitFor();
    await page.getByRole("button", { name: "Подключить почту" }).click();
    await page.getByTestId("mail-settings").waitFor();
    await page.getByRole("button", { name: "Подключить Gmail" }).click();
    await page.getByText("tester@example.com").waitFor({ timeout: 20_000 });
    await page.getByText("Чтение, отправка, управление письмами").waitFor();

    await page.locator('.rail [data-service="inbox"]').click();
    const item = page.locator(".inbox-item", { hasText: "Встреча в четверг" });
    await item.waitFor();
    assert.match(await item.getAttribute("class"), /unread/);
    await page.locator('.rail [data-service="inbox"] .count', { hasText: "1" }).waitFor();
    await item.click();
    const frame = page.frameLocator('[data-testid="message-frame"]');
    await frame.getByText("Встречаемся в").waitFor();
    assert.equal(await page.getByTestId("message-frame").getAttribute("sandbox"), "");
    await page.getByText("Изображения в письме скрыты.").waitFor();
    assert.notEqual(await page.title(), "pwned");
    const asked = await mail.requests();
    assert.equal(asked.some((r) => r.path.startsWith("/img/")), false, "a held picture was fetched");
    await page.screenshot({ path: join(dir, "inbox-message.png") });

    await page.getByRole("button", { name: "Ответить", exact: true }).click();
    const compose = page.getByTestId("compose");
    assert.equal(await compose.getByLabel("Кому").inputValue(), "ann@example.org");
    assert.equal(await compose.getByLabel("Тема").inputValue(), "Re: Встреча в четверг");
    const body = compose.getByLabel("Текст письма");
    await body.press("Control+Home");
    await body.pressSequentially("Буду, спасибо!");
    await compose.getByRole("button", { name: "Далее" }).click();
    const confirm = page.getByTestId("send-confirm");
    await confirm.getByText("Отправить это письмо?").waitFor();
    await confirm.getByText("tester@example.com").waitFor();
    await page.screenshot({ path: join(dir, "inbox-confirm.png") });
    assert.equal((await mail.requests()).some((r) => r.path.endsWith("/messages/send")), false, "nothing is sent before the confirmation");
    await confirm.getByRole("button", { name: "Отправить" }).click();
    await page.getByTestId("send-result").getByText("Письмо отправлено.").waitFor();

    const sends = (await mail.requests()).filter((r) => r.path === "/gmail/v1/users/me/messages/send");
    assert.equal(sends.length, 1);
    const sent = JSON.parse(sends[0].body);
    assert.equal(sent.threadId, "thread42");
    const message = Buffer.from(sent.raw, "base64url").toString("utf8");
    assert.match(message, /^To: ann@example\.org\r$/m);
    assert.match(message, /^In-Reply-To: <meet-42@mail\.example\.org>\r$/m);
    assert.match(message, /^Subject: /m);
    assert.deepEqual(problems, []);
  });
});
