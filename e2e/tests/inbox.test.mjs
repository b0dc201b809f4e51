// The Inbox in Chromium against the real core, the account stand-in, the mail stand-in and Debian's
// dovecot: the user signs in, connects a Gmail and a Yandex mailbox through the maker's broker,
// reads a hostile message (its HTML in a frame that runs no script, its pictures held back, its
// links opened in the user's browser only once the user agrees), answers it through the two steps
// of sending, and opening an unread message reads it at the provider.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startDovecot } from "../../testing/fake-mail/dovecot.mjs";
import { ensureArtifacts, launchBrowser, reservePort, seedStorage, seenBy, startCore, startFakeSite, startMailStandIn, signInWithEmailCode, until } from "./harness.mjs";

const dir = ensureArtifacts();
let site;
let mail;
let imap;
let imapDir;
let core;
let browser;
let bin;

const opened = () => (existsSync(join(bin, "opened.txt")) ? readFileSync(join(bin, "opened.txt"), "utf8").split("\n").filter(Boolean) : []);

// Every other way a message's HTML can ask for an address: none may reach the stand-in, nor stay in
// what the frame is given.
const remoteReferences = (base) =>
  `<picture><source srcset="${base}/ref/source.png 2x"><img alt="" src="${base}/img/picture.png"></picture>` +
  `<video poster="${base}/ref/poster.png"></video>` +
  `<style>@import url(${base}/ref/import.css); @font-face { font-family: vq; src: url(${base}/ref/font.woff) } b { font-family: vq; background: url(${base}/ref/style.png) }</style>` +
  `<p style="background-image: url('${base}/ref/inline.png')">Повестка ниже.</p>`;

// A message whose picture and link both point at the mail stand-in, which logs every request: a
// picture that loaded or a frame that followed the link would show there.
const hostileMessage = (base) =>
  [
    "From: =?utf-8?B?0JDQvdC90LA=?= <ann@example.org>",
    "To: tester@example.com",
    "Subject: =?utf-8?B?0JLRgdGC0YDQtdGH0LAg0LIg0YfQtdGC0LLQtdGA0LM=?=",
    "Message-ID: <meet-42@mail.example.org>",
    "Date: Tue, 05 Mar 2024 10:00:00 +0000",
    "MIME-Version: 1.0",
    'Content-Type: text/html; charset="utf-8"',
    "",
    `<p>Привет! Встречаемся в <b>четверг</b>. <a href="${base}/page/agenda">Повестка встречи</a></p>` +
      `<img src="${base}/img/pixel.gif"><script>window.top.postMessage("pwned", "*"); document.title = "pwned";</script>` +
      remoteReferences(base),
    "",
  ].join("\r\n");

before(async () => {
  site = await startFakeSite();
  mail = await startMailStandIn();
  imapDir = mkdtempSync(join(tmpdir(), "velquin-e2e-dovecot-"));
  imap = await startDovecot({ dir: imapDir, port: await reservePort(), tokenOrigin: mail.base });
  await mail.control({
    email: "tester@example.com",
    googleConsent: `${mail.base}/o/oauth2/v2/auth`,
    yandexConsent: `${mail.base}/authorize`,
    broker: { pendingClaims: 1, status: "ready", grantRights: null, providers: [{ provider: "google", ready: true }, { provider: "yandex", ready: true }] },
    gmail: {
      messages: [
        { id: "m42", threadId: "thread42", labelIds: ["INBOX", "UNREAD"], raw: hostileMessage(mail.base), internalDate: String(Date.UTC(2024, 2, 5, 10)), snippet: "Привет! Встречаемся в четверг." },
      ],
    },
  });
  // "the user's browser": a program that only notes the address it was given
  bin = mkdtempSync(join(tmpdir(), "velquin-e2e-open-"));
  writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${join(bin, "opened.txt")}'\nexit 0\n`);
  chmodSync(join(bin, "xdg-open"), 0o755);
  core = await startCore({
    VELQUIN_AUTH_CONFIG_URL: `${site.base}/.well-known/velquin-desktop-auth.json`,
    VELQUIN_ID_API_BASE_URL: `${site.base}/api/id`,
    VELQUIN_GMAIL_API_ORIGIN: mail.base,
    VELQUIN_MAIL_API_ORIGIN: mail.base,
    VELQUIN_GOOGLE_OAUTH_AUTHORIZE_URL: `${mail.base}/o/oauth2/v2/auth`,
    VELQUIN_YANDEX_OAUTH_ORIGIN: mail.base,
    VELQUIN_YANDEX_IMAP_HOST: "127.0.0.1",
    VELQUIN_YANDEX_IMAP_PORT: String(imap.port),
    VELQUIN_EXTRA_CA_CERT: imap.ca,
    PATH: `${bin}:${process.env.PATH}`,
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await core?.stop();
  await imap?.stop();
  await mail?.stop();
  await site?.stop();
  for (const d of [bin, imapDir]) if (d) rmSync(d, { recursive: true, force: true });
});

// A page signed in through the account stand-in with an e-mail code, as a returning user.
async function signedIn() {
  const page = await browser.context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  await seedStorage(page, seenBy("u-1"));
  await page.goto(core.url);
  await signInWithEmailCode(page);
  await page.locator('.rail [data-service="inbox"]').waitFor();
  return { page, problems };
}

// The mail section of the settings, where mailboxes are connected.
async function mailSettings(page) {
  await page.keyboard.press("Control+Comma");
  await page.locator('.settings-nav [data-section="mail"]').click();
  await page.getByTestId("mail-settings").waitFor();
}

async function connect(page, provider, email) {
  await page.getByRole("button", { name: `Подключить ${provider}` }).click();
  await page.getByTestId("mail-settings").getByText(email).waitFor({ timeout: 30_000 });
}

const badge = (page) => page.locator('.rail [data-service="inbox"] .count');

describe("the Inbox", () => {
  it("connects a mailbox through the account's session, reads a hostile message safely and answers it", async () => {
    const { page, problems } = await signedIn();
    await page.locator('.rail [data-service="inbox"]').click();
    await page.getByTestId("inbox-empty").waitFor();
    await page.getByRole("button", { name: "Подключить почту" }).click();
    await connect(page, "Gmail", "tester@example.com");
    await page.getByText("Чтение, отправка и управление письмами").waitFor();
    assert.equal(await page.getByText("Подключение через Velquin сейчас недоступно").count(), 0);

    await page.locator('.rail [data-service="inbox"]').click();
    const item = page.locator(".inbox-item", { hasText: "Встреча в четверг" });
    await item.waitFor();
    assert.match(await item.getAttribute("class"), /unread/);
    await badge(page).filter({ hasText: "1" }).waitFor();
    await item.click();
    const frame = page.frameLocator('[data-testid="message-frame"]');
    await frame.getByText("Встречаемся в").waitFor();
    assert.doesNotMatch(await page.getByTestId("message-frame").getAttribute("sandbox"), /allow-scripts/);
    await page.getByText("Изображения в письме скрыты.").waitFor();
    assert.notEqual(await page.title(), "pwned");

    // opening it read it: at the provider, in the list and in the rail's count
    await page.locator(".inbox-item:not(.unread)", { hasText: "Встреча в четверг" }).waitFor();
    await badge(page).waitFor({ state: "detached" });
    const modify = (await mail.requests()).find((r) => r.path === "/gmail/v1/users/me/messages/m42/modify");
    assert.deepEqual(JSON.parse(modify.body), { removeLabelIds: ["UNREAD"] });

    // a link asks first, and opens in the user's browser, never in the frame
    const link = `${mail.base}/page/agenda`;
    await frame.getByRole("link", { name: "Повестка встречи" }).click();
    const ask = page.getByTestId("link-confirm");
    await ask.getByText(link).waitFor();
    await ask.getByRole("button", { name: "Отмена" }).click();
    await ask.waitFor({ state: "detached" });
    assert.deepEqual(opened().filter((u) => u === link), []);
    await frame.getByRole("link", { name: "Повестка встречи" }).click({ button: "middle" });
    await ask.getByRole("button", { name: "Открыть" }).click();
    await ask.waitFor({ state: "detached" });
    // the core hands the link to the system's opener on its own time
    await until(() => opened().includes(link), "the link opened in the user's browser");
    assert.deepEqual(opened().filter((u) => u === link), [link]);
    await frame.getByText("Встречаемся в").waitFor();
    const asked = await mail.requests();
    assert.equal(asked.some((r) => r.path.startsWith("/img/")), false, "a held picture was fetched");
    assert.deepEqual(asked.filter((r) => r.path.startsWith("/ref/")).map((r) => r.path), [], "a reference of the message was fetched");
    const given = (await page.getByTestId("message-frame").getAttribute("srcdoc")).replace(/ data-held-src="[^"]*"/g, "");
    assert.doesNotMatch(given, /\/ref\/|\/img\//, "the frame was given an address of the message");
    assert.equal(asked.some((r) => r.path.startsWith("/page/")), false, "the frame followed a link");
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
    await page.close();
  });

  it("reads a Yandex mailbox on dovecot: an opened message is read on the server, an attached one is named by its subject", async () => {
    const { page, problems } = await signedIn();
    // the Gmail mailbox of the first test stays; this one is another address
    await mail.control({ email: "user@example.com" });
    await mailSettings(page);
    await connect(page, "Яндекс Почту", "user@example.com");

    await page.locator('.rail [data-service="inbox"]').click();
    await page.getByLabel("Почтовый ящик").selectOption({ label: "user@example.com" });
    const nested = page.locator(".inbox-item", { hasText: "Вложенные части" });
    await nested.waitFor();
    assert.match(await nested.getAttribute("class"), /unread/);
    await badge(page).filter({ hasText: "3" }).waitFor();
    await nested.click();
    await page.frameLocator('[data-testid="message-frame"]').getByText("outer text").waitFor();
    await page.locator(".inbox-attachments").getByRole("button", { name: /^inner message\.eml · \d+ Б$/ }).waitFor();

    await page.locator(".inbox-item:not(.unread)", { hasText: "Вложенные части" }).waitFor();
    await badge(page).filter({ hasText: "2" }).waitFor();
    // the server's own word: its unread messages, asked anew, no longer hold it
    await page.getByRole("button", { name: "Непрочитанные" }).click();
    await page.locator(".inbox-item", { hasText: "HTML and text" }).waitFor();
    assert.equal(await page.locator(".inbox-item", { hasText: "Вложенные части" }).count(), 0);
    await page.screenshot({ path: join(dir, "inbox-yandex.png") });
    assert.deepEqual(problems, []);
    await page.close();
  });
});
