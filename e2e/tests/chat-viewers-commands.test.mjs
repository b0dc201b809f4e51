// The sheet viewer on a real workbook, the composer's slash commands and find in chat, against the real core.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { SIGNED_IN, ensureArtifacts, invoke, launchBrowser, seedStorage, seenBy, startCore } from "./harness.mjs";
import { zip } from "./zip-fixture.mjs";

const ACCOUNT = SIGNED_IN.user.id;
const SEEN = seenBy(ACCOUNT);
let core;
let browser;
const shots = ensureArtifacts();

before(async () => {
  core = await startCore();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await core?.stop();
});


function workbook() {
  return zip({
    "[Content_Types].xml": '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>',
    "xl/workbook.xml": '<workbook><sheets><sheet name="Итоги" sheetId="1" r:id="rId1"/><sheet name="Март" sheetId="2" r:id="rId2"/></sheets></workbook>',
    "xl/_rels/workbook.xml.rels": '<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Target="worksheets/sheet2.xml"/></Relationships>',
    "xl/sharedStrings.xml": "<sst><si><t>Выручка</t></si><si><t>Расходы</t></si></sst>",
    "xl/worksheets/sheet1.xml":
      '<worksheet><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1"><v>1200</v></c></row>' +
      '<row r="2"><c r="A2" t="s"><v>1</v></c><c r="B2"><f>B1/2</f><v>600</v></c></row></sheetData></worksheet>',
    "xl/worksheets/sheet2.xml": '<worksheet><sheetData><row r="3"><c r="C3"><v>42</v></c></row></sheetData></worksheet>',
  });
}

async function openPage(extra = {}) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  await seedStorage(page, { velquin_desktop_state: SIGNED_IN, ...SEEN, ...extra });
  await page.goto(core.url);
  await page.locator("[data-testid=chat-view]").waitFor();
  return { page, problems };
}

async function storedChat(chatId, title, messages) {
  const written = await invoke(core, "chat_store_write", { account: ACCOUNT, chatId, messages });
  assert.notEqual(written?.ok, false, JSON.stringify(written));
  const now = Date.now();
  return { [`velquin_desktop_chat_sessions_v1:${ACCOUNT}`]: { activeChatId: chatId, sessions: [{ id: chatId, title, createdAt: now, updatedAt: now }] } };
}

describe("document viewer", () => {
  it("shows a workbook the answer wrote as a grid, one sheet at a time", async () => {
    const project = join(core.home, "sheets");
    mkdirSync(project, { recursive: true });
    const bytes = workbook();
    writeFileSync(join(project, "budget.xlsx"), bytes);
    const exec = {
      id: "w1",
      kind: "tool",
      command: "project_write_file",
      status: "completed",
      input: JSON.stringify({ relative: "budget.xlsx" }),
      output: `Сохранено: ${project}/budget.xlsx (${bytes.length} байт).`,
    };
    const now = Date.now();
    const seeded = await storedChat("chat-budget", "Бюджет", [
      { id: "user-1", role: "user", content: "Сделай бюджет", timestamp: now - 2000 },
      { id: "asst-2", role: "assistant", content: `<velquin-exec>${JSON.stringify(exec).replace(/</g, "\\u003c")}</velquin-exec>Готово.`, timestamp: now - 1000, duration: 2 },
    ]);
    const { page, problems } = await openPage(seeded);
    await page.getByText("Бюджет").first().click();
    const card = page.locator("[data-testid=artifact-card]", { hasText: "budget.xlsx" });
    await card.locator("[data-testid=card-preview] td", { hasText: "Выручка" }).waitFor();
    await card.click();
    const sheet = page.locator("[data-testid=side-panel] [data-testid=viewer-sheet]");
    await sheet.waitFor();
    const cells = async () => (await sheet.locator("tbody tr").allInnerTexts()).map((r) => r.split("\t").map((c) => c.trim()));
    assert.deepEqual(await cells(), [["1", "Выручка", "1200"], ["2", "Расходы", "600"]]);
    await sheet.getByRole("tab", { name: "Март" }).click();
    assert.deepEqual(await cells(), [["1", "", "", ""], ["2", "", "", ""], ["3", "", "", "42"]]);
    await page.screenshot({ path: join(shots, "chat-sheet-viewer.png") });
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe("composer commands and find", () => {
  it("offers the slash commands, inserts a command's text and attaches through /attach", async () => {
    const { page, problems } = await openPage();
    const input = page.getByTestId("composer-input");
    await input.fill("/");
    const menu = page.getByTestId("slash-menu");
    await menu.waitFor();
    assert.deepEqual(await menu.locator("[role=option] span:first-child").allInnerTexts(), ["/plan", "/compact", "/review", "/attach"]);
    assert.deepEqual(await menu.locator("[role=option] span.muted").allInnerTexts(), [
      "Сначала составить план",
      "Сжать контекст диалога",
      "Проверить код и риски",
      "Добавить файл в контекст",
    ]);
    await input.fill("/re");
    assert.equal(await menu.getByRole("option").count(), 1);
    await input.press("Enter");
    assert.equal(await input.inputValue(), "Проведи инженерное ревью: найди ошибки, риски, регрессии и недостающие проверки.");
    assert.equal(await page.getByTestId("slash-menu").count(), 0);

    await input.fill("/att");
    const chooser = page.waitForEvent("filechooser");
    await input.press("Enter");
    await (await chooser).setFiles({ name: "plan.txt", mimeType: "text/plain", buffer: Buffer.from("шаги") });
    await page.locator("[data-testid=attachment-chip]", { hasText: "plan.txt" }).waitFor();
    assert.equal(await input.inputValue(), "");
    await page.screenshot({ path: join(shots, "chat-slash-commands.png") });
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("finds words in the rendered chat with Ctrl+F and steps through them", async () => {
    const now = Date.now();
    const seeded = await storedChat("chat-find", "Поиск", [
      { id: "user-1", role: "user", content: "Где лежит конфиг?", timestamp: now - 3000 },
      { id: "asst-2", role: "assistant", content: "Конфиг лежит в папке etc, второй конфиг — рядом.", timestamp: now - 2000, duration: 1 },
    ]);
    const { page, problems } = await openPage(seeded);
    await page.getByText("Поиск").first().click();
    await page.locator("[data-testid=message-assistant]").waitFor();
    await page.keyboard.press("Control+f");
    const find = page.getByTestId("chat-find");
    await find.waitFor();
    await find.getByRole("textbox").fill("конфиг");
    await page.getByTestId("chat-find-count").filter({ hasText: "1 / 3" }).waitFor();
    await find.getByRole("textbox").press("Enter");
    await page.getByTestId("chat-find-count").filter({ hasText: "2 / 3" }).waitFor();
    await find.getByRole("textbox").press("Escape");
    assert.equal(await page.getByTestId("chat-find").count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
