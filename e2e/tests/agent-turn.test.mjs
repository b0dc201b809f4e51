// An agent turn with one tool call that the user approves, on both engines: the own loop (a chat
// whose history belongs to no account) and the agent kernel (a chat of the signed-in account), against
// the real core, the real kernel service and the local model stand-in.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { SIGNED_IN, ensureArtifacts, launchBrowser, makeCoreHome, seedStorage, startCore, startModels } from "./harness.mjs";

const ACCOUNT = SIGNED_IN.user.id;
const KERNEL_NOTE = "Циклом и журналом управляет ядро Velquin.";
let models;
let browser;
let dir;

function storage(memory) {
  return {
    velquin_desktop_state: SIGNED_IN,
    "velquin-desktop.whats-new.v1": "0.0.16@2026-12-01",
    velquin_desktop_settings_v1: { runtime: { baseUrl: "http://127.0.0.1:9" }, capabilities: { chatMemory: memory } },
    [`velquin_desktop_model_providers_v1:${ACCOUNT}`]: {
      lmstudio: { enabled: true, baseUrl: models.base },
      ollama: { enabled: false, baseUrl: "http://127.0.0.1:9" },
    },
  };
}

const lastAnswer = (page) => page.getByTestId("message-assistant").last();
const systemText = (body) => body.messages.filter((m) => m.role === "system").map((m) => String(m.content)).join("\n");

before(async () => {
  dir = ensureArtifacts();
  models = await startModels();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await models?.stop();
});

describe("agent turn", () => {
  for (const [engine, memory] of [
    ["own loop", false],
    ["kernel", true],
  ]) {
    it(`${engine}: the approved command runs once and the model answers with its result`, async () => {
      const home = makeCoreHome("velquin-e2e-agent-");
      const core = await startCore({}, { home });
      const page = await browser.context.newPage();
      try {
        await seedStorage(page, storage(memory));
        await page.goto(core.url);
        await page.getByTestId("chat-view").waitFor();
        await page.getByTestId("model-picker").click();
        await page.getByRole("option", { name: /chat-local-7b/ }).click();
        await page.getByTestId("model-picker").filter({ hasText: "chat-local-7b" }).waitFor();

        const before = (await models.requests()).length;
        await page.getByTestId("composer-input").fill("run: echo agent-e2e");
        await page.getByTestId("composer-send").click();
        const dialog = page.getByRole("dialog", { name: "Разрешить системную команду?" });
        await dialog.waitFor();
        assert.equal(await dialog.getByTestId("approval-command").textContent(), "echo agent-e2e");
        await dialog.getByRole("button", { name: "Разрешить один раз" }).click();
        await page.locator('[data-testid="message-assistant"]:not([data-streaming])').last().waitFor({ timeout: 60_000 });
        await lastAnswer(page).filter({ hasText: "Результат команды" }).waitFor();
        await page.screenshot({ path: join(dir, `agent-turn-${engine.replace(" ", "-")}.png`) });

        const turn = (await models.requests()).slice(before);
        // one request offered the tool, the next carried its result; nothing ran twice
        assert.equal(turn.length, 2);
        assert.equal(turn[0].body.tools?.[0]?.function?.name, "project_run_command");
        const result = turn[1].body.messages.at(-1);
        assert.equal(result.role, "tool");
        assert.doesNotMatch(String(result.content), /не разрешил системную команду|не получила разрешение/);
        assert.equal(systemText(turn[0].body).includes(KERNEL_NOTE), memory);
      } finally {
        await page.close();
        await core.stop();
        rmSync(home, { recursive: true, force: true });
      }
    });
  }
});
