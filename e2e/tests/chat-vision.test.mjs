// An image in a chat whose model cannot see, against the real core: a vision model on this machine
// describes it, the user checks the description and passes it on, and only the text reaches the
// chat model. Ollama counts as local only on its own port, so the stand-in listens there.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { SEEN_RELEASE, SIGNED_IN, ensureArtifacts, holdFixedPort, launchBrowser, openChatWithModel, seedStorage, startCore, until, workSteps } from "./harness.mjs";

const root = fileURLToPath(new URL("../..", import.meta.url));

const ACCOUNT = SIGNED_IN.user.id;
const OLLAMA = "http://127.0.0.1:11434";
// a 1×1 PNG
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64");
const QUESTION = "Что написано на картинке?";

let core;
let browser;
let ollama;
const shots = ensureArtifacts();

function startOllama() {
  const child = spawn(process.execPath, [join(root, "testing/fake-local-models/server.mjs"), "11434"], { stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    child.stdout.on("data", (d) => {
      if (/PORT 11434/.test(String(d))) resolve({ stop: () => new Promise((r) => (child.exitCode != null ? r() : (child.once("exit", r), child.stdin.end()))) });
    });
    child.on("exit", (code) => reject(new Error(`the Ollama stand-in exited with ${code}; is port 11434 taken?`)));
  });
}

const chats = async () => (await (await fetch(`${OLLAMA}/__control/requests`)).json()).filter((r) => r.url === "/api/chat");
const withImages = (request) => request.body.messages.some((m) => Array.isArray(m.images) && m.images.length);

before(async () => {
  await holdFixedPort(11434);
  ollama = await startOllama();
  core = await startCore();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await core?.stop();
  await ollama?.stop();
});

describe("images in the chat", () => {
  it("a local vision model describes an image and the chat model answers from the description", async () => {
    const page = await browser.context.newPage();
    const problems = [];
    page.on("pageerror", (e) => problems.push(e.message));
    try {
      await seedStorage(page, {
        velquin_desktop_state: SIGNED_IN,
        ...SEEN_RELEASE,
        "velquin-desktop.setup.v1": { [ACCOUNT]: "2026-12-01T00:00:00.000Z" },
        velquin_desktop_settings_v1: { runtime: { baseUrl: "http://127.0.0.1:9" }, capabilities: { chatMemory: true } },
        [`velquin_desktop_model_providers_v1:${ACCOUNT}`]: {
          ollama: { enabled: true, baseUrl: OLLAMA },
          lmstudio: { enabled: false, baseUrl: "http://127.0.0.1:9" },
        },
      });
      await openChatWithModel(page, core.url, "chat-local-7b");

      await page.locator("[data-testid=attach-input]").setInputFiles({ name: "sign.png", mimeType: "image/png", buffer: PNG });
      await page.locator("[data-testid=attachment-chip]", { hasText: "sign.png" }).waitFor();
      await page.getByTestId("composer-input").fill(QUESTION);
      await page.getByTestId("composer-send").click();

      // the text model cannot see: nothing is sent until the user chooses
      const dialog = page.getByRole("dialog", { name: "Как обработать изображения?" });
      await dialog.waitFor();
      await dialog.getByText("У модели «chat-local-7b» обработка изображений недоступна или не подтверждена.").waitFor();
      const models = dialog.getByTestId("image-dialog-local-model");
      await models.waitFor();
      // only the vision models that run here are offered; the cloud-backed one and the broken one are not
      const offered = await models.locator("option").allTextContents();
      assert.deepEqual(offered.sort(), ["vision-local-8b", "vision-qwen35-9b"]);
      assert.equal((await chats()).length, 0);

      await models.selectOption("ollama:vision-local-8b");
      await dialog.getByRole("button", { name: "Разрешить локальный анализ" }).click();
      const description = dialog.getByTestId("image-description");
      await description.waitFor();
      assert.equal(await description.inputValue(), `Изображений: 1. Вопрос: «${QUESTION}».`);
      await page.screenshot({ path: join(shots, "chat-vision-description.png") });
      let sent = await chats();
      assert.equal(sent.length, 1);
      assert.equal(sent[0].body.model, "vision-local-8b");
      assert.deepEqual(sent[0].body.messages[0].images, [PNG.toString("base64")]);

      await dialog.getByRole("button", { name: "Передать это описание текущей модели" }).click();
      await dialog.waitFor({ state: "detached" });
      // the chat model's run takes several steps: its end is waited for, then what it says is read
      const answer = page.getByTestId("message-assistant").last();
      const failure = page.getByTestId("chat-failure");
      const ended = async () => (await answer.count()) > 0 && (await answer.getAttribute("data-streaming")) === null;
      await until(async () => (await failure.count()) > 0 || (await ended()), "the answer's end");
      assert.deepEqual(await failure.allInnerTexts(), []);
      assert.match(await answer.innerText(), /Изображений: 1\./);
      await page.getByTestId("message-user").filter({ hasText: QUESTION }).waitFor();
      await page.screenshot({ path: join(shots, "chat-vision-answer.png") });

      // the image went to the local vision model alone; the chat model got the description as data
      sent = await chats();
      assert.deepEqual(sent.filter(withImages).map((r) => r.body.model), ["vision-local-8b"]);
      // the run's contract and review steps carry the request as data; the work step is the one to read
      const toChat = workSteps(sent).filter((r) => r.body.model === "chat-local-7b");
      assert.ok(toChat.length >= 1);
      const text = JSON.stringify(toChat.at(-1).body.messages);
      assert.match(text, /Изображение анализировал: локальная VLM vision-local-8b\. Текущая модель получает только текстовое описание/);
      assert.match(text, /Описание:\\nИзображений: 1\. Вопрос:/);
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
    }
  });
});
