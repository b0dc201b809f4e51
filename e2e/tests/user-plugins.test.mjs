// A user's own MCP server in a signed-in chat, against the real core, the real kernel service, the
// reference MCP server and the local model stand-in: the account's enabled server is started when the
// account opens, and since it runs downloaded code only after the person confirmed its exact command;
// its tool is offered under its external name, called by the model after the person allowed the call,
// and its answer goes back to the model.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { makeCoreHome, seedStorage, SIGNED_IN, signedInWithLocalModels, startChatStack, startCore, stopChatStack, workSteps } from "./harness.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const everything = join(root, "testing", "node_modules", "@modelcontextprotocol", "server-everything", "dist", "index.js");
const TOOL = /^mcp_everything_toggle-simulated-logging_[0-9a-f]{16}$/;

let models;
let browser;
let dir;

before(async () => ({ dir, models, browser } = await startChatStack()));
after(() => stopChatStack({ browser, models }));

describe("the user's MCP servers in a chat", () => {
  it("starts a configured server when the account opens, once the launch is confirmed, and hands its tool's answer to the model", async () => {
    const home = makeCoreHome("velquin-e2e-user-plugins-");
    const core = await startCore({}, { home });
    const page = await browser.context.newPage();
    const settled = () => page.locator('[data-testid="message-assistant"][data-streaming]').waitFor({ state: "detached", timeout: 90_000 });
    try {
      await seedStorage(page, {
        ...signedInWithLocalModels(models.base),
        [`velquin_desktop_mcp_servers_v1:${SIGNED_IN.user.id}`]: [
          { id: "everything", name: "Everything", transport: "stdio", command: process.execPath, args: [everything], enabled: true },
        ],
      });
      await page.goto(core.url);
      const launch = page.getByRole("dialog", { name: "Запустить сервер «Everything»?" });
      await launch.waitFor({ timeout: 60_000 });
      assert.equal((await launch.locator("pre").textContent()).trim(), `${process.execPath} ${everything}`);
      await launch.getByRole("button", { name: "Запустить" }).click();
      await launch.waitFor({ state: "detached" });

      // the same page goes on: a reload would be a new start-up of the account's servers
      await page.getByTestId("chat-view").waitFor();
      await page.getByTestId("model-picker").click();
      await page.getByRole("option", { name: /chat-local-7b/ }).click();
      await page.getByTestId("model-picker").filter({ hasText: "chat-local-7b" }).waitFor();
      const before = (await models.requests()).length;
      await page.getByTestId("composer-input").fill("mcp: toggle-simulated-logging {}");
      await page.getByTestId("composer-send").click();

      const approval = page.getByRole("dialog").filter({ hasText: "Плагин «everything» хочет выполнить действие." });
      await approval.waitFor({ timeout: 60_000 });
      await approval.getByRole("button", { name: "Разрешить один раз" }).click();
      await settled();

      await page.getByTestId("message-assistant").last().filter({ hasText: "Ответ плагина: Started simulated" }).waitFor({ timeout: 30_000 });
      const steps = workSteps((await models.requests()).slice(before));
      const offered = (steps[0].body.tools ?? []).map((t) => t.function?.name);
      assert.ok(offered.some((n) => TOOL.test(n)), `the server's tool is offered under its external name: ${offered.join(", ")}`);
      const results = steps.at(-1).body.messages.filter((m) => m.role === "tool").map((m) => String(m.content));
      assert.match(results.at(-1), /Started simulated, random-leveled logging/);
      await page.screenshot({ path: join(dir, "user-plugins.png") });
    } catch (error) {
      await page.screenshot({ path: join(dir, "user-plugins-failed.png") }).catch(() => {});
      throw error;
    } finally {
      await page.close();
      await core.stop();
      rmSync(home, { recursive: true, force: true });
    }
  });
});
