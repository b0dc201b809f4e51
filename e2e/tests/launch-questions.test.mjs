// The launch questions of the account's stdio MCP servers as a user meets them, against the real
// core, the published reference server and real npx: every enabled server's question comes at once
// when the account opens, beside the page (a chat turn answers and another view opens meanwhile),
// each says what will run and names a download only for npx; a yes is kept across page loads, a no
// switches the server off, and npx without its registry says the package could not be fetched.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { closedPort, makeCoreHome, openChatWithModel, seedStorage, SIGNED_IN, signedInWithLocalModels, startChatStack, startCore, stopChatStack } from "./harness.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const everything = join(root, "testing", "node_modules", "@modelcontextprotocol", "server-everything", "dist", "index.js");
const fakeStdio = join(root, "testing", "fake-mcp", "stdio-server.mjs");
const LIST_KEY = `velquin_desktop_mcp_servers_v1:${SIGNED_IN.user.id}`;

let stack;
before(async () => (stack = await startChatStack()));
after(() => stopChatStack(stack ?? {}));

describe("the launch questions of the account's servers", () => {
  it("come all at once beside the page, keep their answers across a reload, and say when npx cannot fetch its package", async () => {
    const home = makeCoreHome("velquin-e2e-launch-");
    const cache = mkdtempSync(join(tmpdir(), "velquin-e2e-npm-cache-"));
    const core = await startCore({}, { home });
    const page = await stack.browser.context.newPage();
    const questions = page.locator('#velquin-launch-dialog [role="dialog"]');
    const question = (name) => page.getByRole("dialog", { name: `Запустить сервер «${name}»?` });
    const registry = `http://127.0.0.1:${await closedPort()}/`;
    try {
      await seedStorage(page, {
        ...signedInWithLocalModels(stack.models.base),
        [LIST_KEY]: [
          { id: "mine", name: "Mine", transport: "stdio", command: process.execPath, args: [everything], enabled: true },
          { id: "spare", name: "Spare", transport: "stdio", command: process.execPath, args: [fakeStdio], enabled: true },
          {
            id: "everything",
            name: "Everything",
            transport: "stdio",
            command: "npx",
            args: ["-y", "@modelcontextprotocol/server-everything"],
            env: { npm_config_registry: registry, npm_config_cache: cache, npm_config_update_notifier: "false" },
            enabled: true,
          },
        ],
      });
      await openChatWithModel(page, core.url);
      await page.waitForFunction(() => document.querySelectorAll('#velquin-launch-dialog [role="dialog"]').length === 3, null, { timeout: 60_000 });
      assert.equal(await page.locator('[aria-modal="true"]').count(), 0, "no question is modal");
      assert.equal((await question("Mine").locator("pre").textContent()).trim(), `${process.execPath} ${everything}`);
      assert.equal(
        await question("Mine").locator("p").textContent(),
        "На этом компьютере выполнится команда ниже. Программа будет работать с правами вашей учётной записи.",
      );
      assert.match(await question("Everything").locator("p").textContent(), /она скачает программу из интернета/);
      await page.screenshot({ path: join(stack.dir, "launch-questions.png") });

      // a chat turn goes on while the questions wait
      await page.getByTestId("composer-input").fill("Привет!");
      await page.getByTestId("composer-send").click();
      await page.getByTestId("message-assistant").last().waitFor({ timeout: 60_000 });
      await page.locator('[data-testid="message-assistant"][data-streaming]').waitFor({ state: "detached", timeout: 90_000 });
      assert.equal(await questions.count(), 3);
      // and another view opens behind them
      await page.locator('.rail [data-service="notes"]').click();
      await page.getByTestId("notes-view").waitFor();

      await question("Mine").getByRole("button", { name: "Запустить" }).click();
      await question("Spare").getByRole("button", { name: "Отклонить" }).click();
      await question("Everything").getByRole("button", { name: "Запустить" }).click();
      assert.equal(await questions.count(), 0);

      await page.getByRole("button", { name: "Маркетплейс" }).click();
      await page.getByRole("tab", { name: "Мои серверы" }).click();
      await page.getByTestId("own-server-mine").getByText(/Работает · инструментов: \d+/).waitFor({ timeout: 60_000 });
      await page.getByTestId("own-server-spare").getByText("Выключен", { exact: true }).waitFor();
      await page.getByRole("tab", { name: "Каталог" }).click();
      const failure = page.getByTestId("server-state-everything");
      await failure
        .getByText("Ошибка: MCP «everything»: не удалось скачать пакет: нет связи с реестром npm (ECONNREFUSED). Проверьте подключение к интернету и запустите сервер снова.")
        .waitFor({ timeout: 90_000 });
      await page.screenshot({ path: join(stack.dir, "launch-questions-answered.png") });

      // a reload asks nothing: the yes starts the servers again, the no kept the spare one off
      await page.reload();
      await page.getByRole("button", { name: "Маркетплейс" }).click();
      await page.getByRole("tab", { name: "Каталог" }).click();
      await page.getByTestId("server-state-everything").getByText(/не удалось скачать пакет/).waitFor({ timeout: 90_000 });
      await page.getByRole("tab", { name: "Мои серверы" }).click();
      await page.getByTestId("own-server-mine").getByText(/Работает · инструментов: \d+/).waitFor({ timeout: 60_000 });
      assert.equal(await questions.count(), 0);
      const stored = await page.evaluate((key) => JSON.parse(localStorage.getItem(key)), LIST_KEY);
      assert.deepEqual(stored.map((s) => [s.id, s.enabled]).sort(), [["everything", true], ["mine", true], ["spare", false]]);
    } catch (error) {
      await page.screenshot({ path: join(stack.dir, "launch-questions-failed.png") }).catch(() => {});
      throw error;
    } finally {
      await page.close();
      await core.stop();
      rmSync(home, { recursive: true, force: true });
      rmSync(cache, { recursive: true, force: true });
    }
  });
});
