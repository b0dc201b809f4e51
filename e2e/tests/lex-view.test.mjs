// The project map as a user meets it in the browser host: a project with a folder whose map holds a
// saved plan and the agent's proposal. The LEX view draws it, turns it left-right, lets the person
// confirm the proposal and add a fact; in a chat of the project the LEX tab shows the same map, and
// the local-environment tab proposes the project's setup and runs a command only after a click.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { SIGNED_IN, invoke, makeCoreHome, seedStorage, signedInWithLocalModels, startChatStack, startCore, stopChatStack, until } from "./harness.mjs";

const ACCOUNT = SIGNED_IN.user.id;
let models;
let browser;
let root;
let dir;

before(async () => {
  ({ dir, models, browser } = await startChatStack());
  root = mkdtempSync(join(tmpdir(), "velquin-e2e-lex-"));
});
after(async () => {
  await stopChatStack({ browser, models });
  rmSync(root, { recursive: true, force: true });
});

const recordId = (folder) => "lex-" + createHash("sha256").update(folder).digest("hex").slice(0, 32);

function seededRecord(folder) {
  const event = (sequence, type, body, source) => ({ id: `e${sequence}`, type, sequence, eventTime: "2026-12-17T10:00:00.000Z", recordedTime: "2026-12-17T10:00:00.000Z", source, body });
  const agent = { key: "request:r1", kind: "agent", chatId: "c1" };
  const plan = {
    title: "Магазин",
    steps: [
      { id: "db", title: "Схема базы", verification: "миграция проходит" },
      { id: "api", title: "API заказов", dependsOn: ["db"], verification: "тесты API проходят" },
    ],
  };
  return {
    id: recordId(folder),
    projectId: folder,
    schema: 1,
    views: {},
    updatedAt: "2026-12-17T10:00:00.000Z",
    events: [
      event(1, "plan.proposed", { planId: "P1", revisionId: "v1", goalRevision: "none", plan }, agent),
      event(2, "node.proposed", { nodeId: "REQ-1", type: "requirement", title: "Оплата картой", description: "", relatesTo: ["P1/api"], quote: "нужна оплата картой", chatText: "" }, { key: "agent:x", kind: "agent", chatId: "c1" }),
    ],
  };
}

const node = (scope, id) => scope.locator(`[data-testid="lex-node"][data-node-id="${id}"]`);
const box = async (locator) => (await locator.boundingBox()) ?? assert.fail("node not drawn");

describe("the LEX view", () => {
  it("draws the project's map, confirms a proposal, adds a fact, and the chat's tabs show the map and the setup", async () => {
    const folder = join(root, "shop");
    mkdirSync(folder);
    writeFileSync(join(folder, "package.json"), JSON.stringify({ name: "shop", version: "1.0.0" }));
    writeFileSync(join(folder, "package-lock.json"), JSON.stringify({ name: "shop", lockfileVersion: 3, packages: {} }));
    const home = makeCoreHome("velquin-e2e-lex-core-");
    const core = await startCore({}, { home });
    const page = await browser.context.newPage();
    const problems = [];
    page.on("pageerror", (e) => problems.push(String(e)));
    try {
      const written = await invoke(core, "lex_store_write", { account: ACCOUNT, record: seededRecord(folder), expectedSequence: 0 });
      assert.equal(written.ok, true, JSON.stringify(written));
      await seedStorage(page, {
        ...signedInWithLocalModels(models.base),
        "velquin-desktop.setup.v1": { [ACCOUNT]: "2026-12-01T00:00:00.000Z" },
        [`velquin_desktop_projects_v1:${ACCOUNT}`]: [{ id: "project-shop", name: "Магазин", createdAt: 1, path: folder, pinned: false }],
      });
      await page.goto(core.url);
      await page.getByRole("button", { name: "LEX", exact: true }).click();
      const view = page.getByTestId("lex-view");
      await view.waitFor();
      for (const id of ["P1", "P1/db", "P1/api", "REQ-1"]) await node(view, id).waitFor();
      // top-down: what a step depends on stands above it; left-right: before it
      assert.ok((await box(node(view, "P1/api"))).y > (await box(node(view, "P1/db"))).y);
      await view.getByRole("button", { name: "Слева направо" }).click();
      await page.waitForFunction(() => {
        const at = (id) => document.querySelector(`[data-node-id="${id}"]`)?.getBoundingClientRect();
        return at("P1/api") && at("P1/api").x > at("P1/db").x;
      });

      await node(view, "REQ-1").click();
      const detail = view.getByTestId("lex-detail");
      await detail.filter({ hasText: "нужна оплата картой" }).waitFor();
      await detail.getByRole("button", { name: "Подтвердить" }).click();
      await node(view, "REQ-1").filter({ hasText: "подтверждено" }).waitFor();
      await page.screenshot({ path: join(dir, "lex-view.png") });

      await view.getByTestId("lex-facts-open").click();
      const dialog = page.getByTestId("lex-context-dialog");
      await dialog.getByLabel("Новый факт").fill("Оплату принимает банк-эквайер");
      await dialog.getByRole("button", { name: "Добавить факт" }).click();
      await dialog.getByTestId("lex-facts").filter({ hasText: "Оплату принимает банк-эквайер" }).waitFor();
      await dialog.getByRole("button", { name: "Закрыть" }).click();
      const stored = await invoke(core, "lex_store_read", { account: ACCOUNT, id: recordId(folder) });
      assert.deepEqual(stored.value.events.map((e) => [e.sequence, e.type, e.source.kind]), [
        [1, "plan.proposed", "agent"],
        [2, "node.proposed", "agent"],
        [3, "node.confirmed", "user"],
        [4, "fact.added", "user"],
      ]);
      // the view remembered how it was turned and what was chosen, in the record and without an event
      assert.deepEqual(stored.value.views, { lex: { orientation: "LR", focusNodeId: "REQ-1" } });
      // a writer that read an older journal is refused and loses nothing
      const stale = await invoke(core, "lex_store_write", { account: ACCOUNT, record: seededRecord(folder), expectedSequence: 2 });
      assert.equal(stale.ok, false);
      assert.match(String(stale.value ?? stale.error), /lex_conflict/);
      assert.equal((await invoke(core, "lex_store_read", { account: ACCOUNT, id: recordId(folder) })).value.events.length, 4);
      await page.reload();
      await page.getByRole("button", { name: "LEX", exact: true }).click();
      await view.locator('.lex-node.selected[data-node-id="REQ-1"]').waitFor();
      assert.ok((await box(node(view, "P1/api"))).x > (await box(node(view, "P1/db"))).x, "the view opens left-right, as it was left");

      // a chat of the project: the map in a tab beside it, and the project's setup
      await page.getByRole("button", { name: "Новый чат в проекте" }).click();
      await page.getByTestId("chat-view").waitFor();
      await page.keyboard.press("Control+t");
      await page.locator(".workbench-side").getByRole("button", { name: "LEX", exact: true }).click();
      const tab = page.getByTestId("lex-tab");
      await node(tab, "REQ-1").filter({ hasText: "подтверждено" }).waitFor();

      // the agent opens the saved plan beside the chat, left-right, on one of its steps
      await page.getByTestId("model-picker").click();
      await page.getByRole("option", { name: /chat-local-7b/ }).click();
      await page.getByTestId("composer-input").fill('tool: lex_open {"planId":"P1","focusNodeId":"api","orientation":"LR"}');
      await page.getByTestId("composer-send").click();
      await page.getByTestId("message-assistant").last().filter({ hasText: "Ответ инструмента:" }).waitFor({ timeout: 60_000 });
      const planTab = page.getByTestId("plan-tab");
      await planTab.locator('.lex-node.selected[data-node-id="P1/api"]').waitFor();
      assert.ok((await box(node(planTab, "P1/api"))).x > (await box(node(planTab, "P1/db"))).x, "the plan opened left-right");
      assert.equal(await node(planTab, "REQ-1").count(), 0, "a plan tab shows the plan alone");

      await page.getByTestId("summary-toggle").click();
      await page.getByTestId("summary-menu").click();
      await page.getByRole("menuitem", { name: "Настроить локальное окружение" }).click();
      const env = page.getByTestId("environment-tab");
      const rows = env.getByTestId("environment-command");
      await rows.first().waitFor();
      assert.equal(await rows.first().getByLabel("Команда установки").inputValue(), "npm ci");
      const own = rows.last();
      await own.getByLabel("Команда установки").fill("echo setup-ok > ready.txt && cat ready.txt");
      await own.getByRole("button", { name: "Выполнить" }).click();
      await own.locator("pre").filter({ hasText: "setup-ok" }).waitFor({ timeout: 60_000 });
      await own.locator("pre").filter({ hasText: "Готово" }).waitFor();
      await page.screenshot({ path: join(dir, "lex-environment.png") });
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
      await core.stop();
      rmSync(home, { recursive: true, force: true });
    }
  });

  it("a local model's saved brief is opened in a step of its own and reviewed against the request", async () => {
    const folder = join(root, "export");
    mkdirSync(folder);
    const home = makeCoreHome("velquin-e2e-lex-ollama-");
    const core = await startCore({}, { home });
    const page = await browser.context.newPage();
    const problems = [];
    page.on("pageerror", (e) => problems.push(String(e)));
    try {
      await seedStorage(page, {
        ...signedInWithLocalModels(models.base, { ollama: true }),
        "velquin-desktop.setup.v1": { [ACCOUNT]: "2026-12-01T00:00:00.000Z" },
        [`velquin_desktop_projects_v1:${ACCOUNT}`]: [{ id: "project-export", name: "Экспорт", createdAt: 1, path: folder, pinned: false }],
      });
      await page.goto(core.url);
      await page.getByRole("button", { name: "Новый чат в проекте" }).click();
      await page.getByTestId("chat-view").waitFor();
      await page.getByTestId("model-picker").click();
      await page.getByRole("option", { name: /chat-local-7b/ }).click();
      const plan = { title: "Экспорт отчётов", steps: [{ id: "csv", title: "Выгрузка в CSV", verification: "файл открывается" }] };
      await page.getByTestId("composer-input").fill(`tool: lex_plan_propose ${JSON.stringify({ requestId: "req-1", baseSequence: 0, goalRevision: "none", plan })}`);
      await page.getByTestId("composer-send").click();
      // saving changes the map: the person allows it once
      await page.getByRole("button", { name: "Разрешить один раз" }).click({ timeout: 60_000 });
      const answer = page.getByTestId("message-assistant").last();
      await answer.filter({ hasText: "Ответ инструмента:" }).waitFor({ timeout: 90_000 });
      // the model never called lex_open itself: the step that delivers the plan asked for its arguments alone
      const { value } = await invoke(core, "lex_store_read", { account: ACCOUNT, id: recordId(folder) });
      const planId = value.events[0].body.planId;
      const planTab = page.getByTestId("plan-tab");
      await node(planTab, `${planId}/csv`).waitFor();
      const chats = (await (await fetch(models.base + "/__control/requests")).json()).filter((r) => r.url === "/api/chat");
      const held = chats.filter((r) => r.body.format?.properties?.orientation);
      assert.equal(held.length, 1, "one delivery step");
      assert.deepEqual([held[0].body.tools ?? [], held[0].body.options?.temperature], [[], 0]);
      assert.ok(held[0].body.messages.some((m) => String(m.content).includes(`planId «${planId}»`)), "the step names the saved plan");
      // the review was given the request's statements and answered for each
      const review = chats.find((r) => String(r.body.messages.at(-1)?.content).includes('"sourceStatements"'));
      assert.ok(review, "the review saw the source statements");
      await page.screenshot({ path: join(dir, "lex-ollama-delivery.png") });
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
      await core.stop();
      rmSync(home, { recursive: true, force: true });
    }
  });

  it("a review that finds a step without a check sends the brief back, and the local model's repair step patches it", async () => {
    const folder = join(root, "archive");
    mkdirSync(folder);
    const home = makeCoreHome("velquin-e2e-lex-repair-");
    const core = await startCore({}, { home });
    const page = await browser.context.newPage();
    const problems = [];
    page.on("pageerror", (e) => problems.push(String(e)));
    const seen = (await models.requests()).length;
    try {
      await seedStorage(page, {
        ...signedInWithLocalModels(models.base, { ollama: true }),
        "velquin-desktop.setup.v1": { [ACCOUNT]: "2026-12-01T00:00:00.000Z" },
        [`velquin_desktop_projects_v1:${ACCOUNT}`]: [{ id: "project-archive", name: "Архив", createdAt: 1, path: folder, pinned: false }],
      });
      await page.goto(core.url);
      await page.getByRole("button", { name: "Новый чат в проекте" }).click();
      await page.getByTestId("chat-view").waitFor();
      await page.getByTestId("model-picker").click();
      await page.getByRole("option", { name: /chat-local-7b/ }).click();
      const plan = { title: "Архив отчётов", steps: [{ id: "store", title: "Хранить 30 дней", verification: "старые удаляются" }, { id: "access", title: "Доступ администраторам" }] };
      await page.getByTestId("composer-input").fill(`tool: lex_plan_propose ${JSON.stringify({ requestId: "req-1", baseSequence: 0, goalRevision: "none", plan })}`);
      await page.getByTestId("composer-send").click();
      // the save and, after the review, the repair each change the map: the person allows each once.
      // Several model steps lie between the two; each approval is waited for by the tool it names,
      // and a run that fails meanwhile ends the wait with its reason
      const failure = page.getByTestId("chat-failure");
      for (const tool of ["lex_plan_propose", "lex_plan_patch"]) {
        const asked = page.getByRole("dialog").filter({ has: page.getByTestId("approval-command").filter({ hasText: tool }) });
        await until(async () => (await asked.count()) > 0 || (await failure.count()) > 0, `the approval of ${tool}`);
        assert.deepEqual(await failure.allInnerTexts(), []);
        await asked.getByRole("button", { name: "Разрешить один раз" }).click();
      }
      const answer = page.getByTestId("message-assistant").last();
      await until(async () => (await answer.filter({ hasText: "Ответ инструмента:" }).count()) > 0 || (await failure.count()) > 0, "the run's answer");
      assert.deepEqual(await failure.allInnerTexts(), []);
      const { value } = await invoke(core, "lex_store_read", { account: ACCOUNT, id: recordId(folder) });
      assert.deepEqual(value.events.map((e) => e.type), ["plan.proposed", "plan.patched"]);
      assert.deepEqual(value.events[1].body.patch, { stepEdits: [{ id: "access", verification: "Проверено вручную" }] });
      const planId = value.events[0].body.planId;
      // each opened version has its tab; the repaired one is shown
      const access = page.locator(`[data-testid="plan-tab"]:visible [data-testid="lex-node"][data-node-id="${planId}/access"]`);
      await access.click();
      await page.locator('[data-testid="plan-tab"]:visible [data-testid="lex-detail"]').filter({ hasText: "Проверено вручную" }).waitFor();
      const chats = (await models.requests()).slice(seen).filter((r) => r.url === "/api/chat");
      const repair = chats.filter((r) => r.body.format?.properties?.patch);
      assert.equal(repair.length, 1, "one repair step");
      assert.deepEqual(repair[0].body.tools ?? [], []);
      assert.ok(repair[0].body.messages.some((m) => String(m.content).includes("Добавь проверку шагам: access")), "the repair step says what the review found");
      assert.equal(chats.filter((r) => r.body.format?.properties?.orientation).length, 2, "the first and the repaired version are each opened");
      const reviews = chats.filter((r) => String(r.body.messages.at(-1)?.content).includes('"sourceStatements"'));
      assert.equal(reviews.length, 2);
      assert.match(String(reviews[1].body.messages.at(-1).content), /"status": "none"/, "the second review finds every step checked");
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
      await core.stop();
      rmSync(home, { recursive: true, force: true });
    }
  });
});
