// The chat road a new user takes in the first hour, against the real core, the real kernel service
// and the local model stand-ins (one of them a plain chat model that never writes a task contract):
// a greeting, a reload mid-answer, a stop and a retry, a long paste, a rate limit, a loop of one
// failing call, the English interface, and what the chat shows with no model chosen.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { answerWordsSeen, bridgeByFetch, makeCoreHome, pageConsole, pickModel, recordAnswerWords, reservePort, runJournals, seedStorage, signedInWithLocalModels, startChatStack, startCore, startModels, stopChatStack, until, workSteps } from "./harness.mjs";
import { PLAIN_CONTROL_REPLY, SUMMARY_LINE, controlPhase, lastUserText } from "../../testing/fake-openai/chat-script.mjs";

let models;
let plain;
let browser;
let dir;

before(async () => {
  ({ dir, models, browser } = await startChatStack());
  plain = await startModels(["--plain"]);
});
after(async () => {
  await plain?.stop();
  await stopChatStack({ browser, models });
});

const VERSION = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "../../VERSION"), "utf8").trim();
const CYRILLIC = /[А-Яа-яЁё]/;

/**
 * A signed-in chat on a core of its own whose only model server is `server`; `model` is picked in
 * the composer (none when null), `storage` changes what the page starts with. With `port` the core
 * listens there, and `body`'s third argument starts it again on that port after the test killed it.
 */
async function withChat({ server = models, model = "chat-local-7b", storage = (s) => s, port = 0, byFetch = false } = {}, body) {
  const home = makeCoreHome("velquin-e2e-road-");
  let core = await startCore({}, { home, port });
  const page = await browser.context.newPage();
  if (byFetch) await bridgeByFetch(page);
  const printed = pageConsole(page);
  const earlierLogs = [];
  const startAgain = async () => {
    earlierLogs.push(core.stderr());
    core = await startCore({}, { home, port });
  };
  try {
    const seeded = signedInWithLocalModels(server.base);
    // a failed step is asked again at once: the waits before its next attempts are the tests' own
    seeded.velquin_desktop_settings_v1.agent = { retryBaseMs: 0 };
    await seedStorage(page, storage(seeded));
    await page.goto(core.url);
    await page.getByTestId("chat-view").waitFor();
    if (model) await pickModel(page, model);
    return await body(page, core, startAgain);
  } catch (error) {
    const failed = join(dir, `chat-road-failed-${Date.now()}`);
    await page.screenshot({ path: `${failed}.png` }).catch(() => {});
    // the page's console, the core's log and the run journals are all a failed run leaves: keep them,
    // and print their ends where a CI log shows them
    const report = `run journals:\n${runJournals(home)}\n\ncore log:\n${[...earlierLogs, core.stderr()].join("\n--- the core started again ---\n")}\n\npage console:\n${printed()}`;
    writeFileSync(`${failed}.txt`, report);
    console.error(`${failed}.txt, its end:\n${report.slice(-12_000)}`);
    throw error;
  } finally {
    await page.close();
    await core.stop();
    rmSync(home, { recursive: true, force: true });
  }
}

const lastAnswer = (page) => page.getByTestId("message-assistant").last();
const settled = (page) => page.locator('[data-testid="message-assistant"][data-streaming]').waitFor({ state: "detached", timeout: 90_000 });

async function send(page, text) {
  await page.getByTestId("composer-input").fill(text);
  await page.getByTestId("composer-send").click();
}

async function ask(page, text) {
  const answers = page.getByTestId("message-assistant");
  const before = await answers.count();
  await send(page, text);
  // the new answer is there, however quickly it came, and then nothing streams any more
  await until(async () => (await answers.count()) > before, `an answer to «${text}»`);
  await settled(page);
  return lastAnswer(page);
}

/** How many chat requests the model server has had. */
const chatCalls = async (server) => (await server.requests()).filter((r) => r.body?.messages).length;

/** The model requests whose last user text is `text`. */
const requestsFor = async (server, text) => (await server.requests()).filter((r) => r.body?.messages && lastUserText(r.body.messages) === text);

// The request a task's control step holds in its data block.
const requestOfStep = (body) => {
  const m = /```json\n([\s\S]*)\n```/.exec(lastUserText(body.messages));
  try {
    return m ? JSON.parse(m[1]).originalRequest : null;
  } catch {
    return null;
  }
};

/** Every model request a question cost, as its kind: "contract", "review" or "work". */
async function stepsFor(server, text) {
  const requests = (await server.requests()).filter((r) => r.body?.messages);
  return requests
    .filter((r) => (controlPhase(r.body) ? requestOfStep(r.body) === text : lastUserText(r.body.messages) === text))
    .map((r) => ({ kind: controlPhase(r.body) ?? "work", request: r }));
}

describe("the chat road of a new user", () => {
  it("a plain chat model that writes no task contract answers a greeting, and the next question costs one call", async () => {
    await withChat({ server: plain, model: "plain-chat-7b" }, async (page) => {
      const first = await chatCalls(plain);
      // a pace at which the reply would take seconds to write whole
      await plain.control({ paceMs: 10 });
      const answer = await ask(page, "Привет").finally(() => plain.control({ paceMs: 0 }));
      assert.match(await answer.innerText(), /Привет! Это ответ модели на: Привет/);
      assert.equal(await page.getByTestId("chat-failure").count(), 0);
      // the contract asked, then the answer: a reply with no JSON at all is asked no repair
      assert.deepEqual((await stepsFor(plain, "Привет")).map((s) => s.kind), ["contract", "work"]);
      assert.equal((await chatCalls(plain)) - first, 2);
      // and that reply was not read to its end: the model stopped writing it
      const [contract] = await stepsFor(plain, "Привет");
      const words = PLAIN_CONTROL_REPLY.split(/\s+/).length;
      assert.ok(contract.request.pieces < words, `${contract.request.pieces} of ${words} words streamed`);
      const before = await chatCalls(plain);
      const second = await ask(page, "Как дела?");
      assert.match(await second.innerText(), /Это ответ модели на: Как дела\?/);
      assert.equal((await chatCalls(plain)) - before, 1, "a model known to write no contract is asked once");
    });
  });

  it("a model that writes its task's contract and review as chat models do is understood, repaired, or answered without them", async () => {
    await withChat({}, async (page) => {
      // each question names how the stand-in writes its control steps; a plain reply comes last,
      // as it marks the model as one that writes none
      const cases = [
        ["prose around the JSON", "Добрый день", ["contract", "work", "review"]],
        ["a fenced block", "Привет #fenced", ["contract", "work", "review"]],
        ["thinking first, braces and all", "Привет #thinking", ["contract", "work", "review"]],
        ["a missing field, repaired", "Привет #missing_field", ["contract", "contract", "work", "review", "review"]],
        ["a review that sends the answer back", "Привет #rejecting_review", ["contract", "work", "review", "work", "review"]],
        ["a chat reply with no JSON", "Привет #plain", ["contract", "work"]],
      ];
      for (const [label, question, kinds] of cases) {
        const answer = await ask(page, question);
        assert.match(await answer.innerText(), new RegExp(`Это ответ модели на: ${question}`), label);
        assert.equal(await page.getByTestId("chat-failure").count(), 0, label);
        const steps = await stepsFor(models, question);
        assert.deepEqual(steps.map((s) => s.kind), kinds, label);
        // the app asked the server to hold the control answers to their schema; this one cannot
        assert.ok(steps.filter((s) => s.kind !== "work").every((s) => s.request.body.response_format?.type === "json_schema"), label);
      }
      // the repair named what was missing; the review that sent the answer back said what to add, and the answer shown has it
      const repaired = (await stepsFor(models, "Привет #missing_field")).filter((s) => s.kind === "contract")[1];
      assert.match(repaired.request.body.messages[0].content, /Предыдущий служебный ответ отклонён \(исправление 1\).*mode: required/s);
      const reworked = (await stepsFor(models, "Привет #rejecting_review")).filter((s) => s.kind === "work")[1];
      const told = reworked.request.body.messages.filter((m) => m.role === "system").map((m) => m.content).join("\n");
      assert.match(told, /Проверка вернула предложенный ответ на доработку\. Следующий шаг: Допиши в конце ответа строку «Итог: ответ готов»/);
      const answers = page.getByTestId("message-assistant");
      assert.match(await answers.nth(4).innerText(), new RegExp(SUMMARY_LINE));
    });
  });

  // The chat was saved while the run worked (its task-definition step still showing in progress):
  // the reopened answer is that run going on, in either step, never a stopped one.
  for (const step of ["the task-definition step", "the answer's step"]) {
    it(`a page reloaded mid-answer, in ${step}, reopens its chat, the answer goes on to its end and the chat takes new messages`, async () => {
      // the steps are held and cut off with routes, which see the page's fetches only
      await withChat({ byFetch: true }, async (page) => {
        const contractAsk = (request) => (request.postData() ?? "").includes("Выдели результаты исходной задачи");
        let savedWithRun = false;
        let reloaded = false;
        page.on("request", (request) => {
          if (request.url().includes("__bridge/invoke") && /"cmd":"chat_store_write"/.test(request.postData() ?? "") && /agentRun/.test(request.postData() ?? "")) savedWithRun = true;
        });
        // the first task-definition request (which the core sends for the page) waits until the chat is
        // saved with its run; in the first case it never reaches the core: the page goes away inside the step
        let held = false;
        const bridgeCalls = (url) => url.pathname === "/__bridge/invoke";
        const opensContract = (request) => /"cmd":"model_step_open"/.test(request.postData() ?? "") && contractAsk(request);
        await page.route(bridgeCalls, async (route) => {
          if (held || !opensContract(route.request())) return route.fallback().catch(() => {});
          held = true;
          await until(async () => savedWithRun, "the chat saved with its run");
          if (step === "the task-definition step") {
            await until(async () => reloaded, "the reload", 1800);
            return route.abort().catch(() => {});
          }
          await route.continue().catch(() => {});
        });
        // the model server is the whole file's: only this chat's steps count
        const earlier = workSteps(await requestsFor(models, "slow 200")).length;
        await send(page, "slow 200");
        if (step === "the task-definition step") await until(async () => held && savedWithRun, "the task-definition step under way and saved");
        else await until(async () => workSteps(await requestsFor(models, "slow 200")).length > earlier, "the answer's step reached the model");
        // the chat's folder answers only once its messages and model are on screen, as on a busy
        // machine: the run goes on in its own folder, not in "no folder" while that one is prepared
        let folderHeld = true;
        let folderAnswered = false;
        // and the reload commits the next page before this one hears that it goes away (its process
        // is swapped): the browser cuts this page's kernel requests off first
        let cutting = false;
        let cut = false;
        await page.route("**/__bridge/invoke", async (route) => {
          const body = route.request().postData() ?? "";
          if (cutting && /"cmd":"agent_kernel_request"/.test(body)) {
            cut = true;
            return route.abort().catch(() => {});
          }
          const folder = /"cmd":"chat_workspace_ensure"/.test(body);
          if (folder) await until(async () => !folderHeld, "the reloaded chat on screen", 1800);
          await route.continue();
          if (folder) folderAnswered = true;
        });
        const reopening = (url) => url.pathname === "/";
        await page.route(reopening, async (route) => {
          if (!route.request().isNavigationRequest()) return route.continue();
          cutting = true;
          await until(async () => cut, "a kernel request of the page before cut off", 1800);
          cutting = false;
          await route.continue();
        });
        await page.reload();
        await page.unroute(reopening);
        reloaded = true;
        await page.unroute(bridgeCalls);
        await page.getByTestId("chat-view").waitFor();
        // the chat in use, not a new one
        await page.getByTestId("message-user").filter({ hasText: "slow 200" }).waitFor();
        await page.getByTestId("model-picker").filter({ hasText: "chat-local-7b" }).waitFor();
        // what the chat saved is not yet where the run stands: it does not read as stopped
        const reopened = await lastAnswer(page).getAttribute("data-streaming");
        folderHeld = false;
        await until(async () => folderAnswered, "the chat's folder answered");
        await page.unroute("**/__bridge/invoke");
        assert.equal(reopened, "true", "the reopened answer reads as going on");
        // the answer goes on to its end however slowly, or ends otherwise and says why
        const failure = page.getByTestId("chat-failure");
        const ended = async () => (await failure.count()) > 0 || ((await lastAnswer(page).getAttribute("data-streaming")) === null && /s199|остановлено/.test(await lastAnswer(page).innerText()));
        await until(ended, "the reloaded answer's end", 3000);
        assert.deepEqual(await failure.allInnerTexts(), [], "the reloaded run ended with a failure");
        assert.match(await lastAnswer(page).innerText(), /s199/);
        assert.doesNotMatch(await lastAnswer(page).innerText(), /остановлено/);
        const next = await ask(page, "ещё вопрос");
        assert.match(await next.innerText(), /Это ответ модели на: ещё вопрос/);
        assert.equal(await page.getByTestId("chat-failure").count(), 0);
        assert.equal(await page.locator(".chat-controller-error").count(), 0);
      });
    });
  }

  const answerWords = (text) => text.match(/\bs\d+\b/g) ?? [];
  // a plain model's slow answer under way, its first words on screen
  async function answering(page) {
    await ask(page, "Привет");
    await send(page, "slow 200");
    await lastAnswer(page).filter({ hasText: "s10 " }).waitFor({ timeout: 60_000 });
  }

  it("a reload mid-answer with a plain model keeps every word it had shown, and the answer is the one reply the model was asked for once", async () => {
    await withChat({ server: plain, model: "plain-chat-7b" }, async (page) => {
      await answering(page);
      await recordAnswerWords(page);
      const shown = answerWords(await lastAnswer(page).innerText());
      await page.reload();
      await lastAnswer(page).filter({ hasText: "s199" }).waitFor({ timeout: 90_000 });
      await settled(page);
      const seen = (await answerWordsSeen(page)).map((s) => s.words);
      // no moment without the words while the run is taken back
      for (let i = seen.findIndex((w) => w.length > 0) + 1; i < seen.length; i++) {
        assert.ok(seen[i].length >= seen[i - 1].length, `the answer went from ${seen[i - 1].length} words to ${seen[i].length}`);
      }
      // the words shown before the reload are all there before a new one comes
      const firstNew = seen.findIndex((w) => w.length > shown.length);
      assert.deepEqual(seen[firstNew].slice(0, shown.length), shown);
      // each word once: one reply, never two run together
      assert.deepEqual(answerWords(await lastAnswer(page).innerText()), Array.from({ length: 200 }, (_, i) => `s${i}`));
      // the page that took the run back read the answer the core held from its start: the model
      // was asked once and wrote the answer once
      const steps = workSteps(await requestsFor(plain, "slow 200"));
      assert.equal(steps.length, 1);
      assert.equal(steps[0].pieces, 200);
      assert.equal(await page.getByTestId("chat-failure").count(), 0);
    });
  });

  it("a tab closed mid-answer loses no run: the app opened again goes back to its chat, which takes the run back to the answer's end", async () => {
    await withChat({ server: plain, model: "plain-chat-7b" }, async (page, core) => {
      await answering(page);
      await page.close();
      const again = await browser.context.newPage();
      try {
        await again.goto(core.url);
        // the app opens on the chat whose run is at work, not on a new chat
        await again.getByTestId("message-user").filter({ hasText: "slow 200" }).waitFor({ timeout: 30_000 });
        await lastAnswer(again).filter({ hasText: "s199" }).waitFor({ timeout: 90_000 });
        await settled(again);
        assert.equal(await again.getByTestId("chat-failure").count(), 0);
        assert.equal(await again.getByTestId("chat-section").getByText("ошибка").count(), 0);
      } finally {
        await again.close();
      }
    });
  });

  it("a page whose core was killed mid-answer says so in the interface's language, and goes on to the answer's end once the core is back", async () => {
    await withChat({ server: plain, model: "plain-chat-7b", port: await reservePort() }, async (page, core, startAgain) => {
      await answering(page);
      await core.kill();
      const lost = page.getByText("Нет связи с приложением Velquin Desktop. Страница продолжит работу, когда приложение снова будет доступно.");
      await lost.first().waitFor({ timeout: 30_000 });
      const shown = await page.evaluate(() => document.body.innerText);
      assert.doesNotMatch(shown, /Failed to fetch|Ошибка:/);
      // the core comes back on its port: the page goes on with it, and the run with the page
      await startAgain();
      await lastAnswer(page).filter({ hasText: "s199" }).waitFor({ timeout: 90_000 });
      await settled(page);
      assert.equal(await lost.count(), 0);
      assert.equal(await page.getByTestId("chat-failure").count(), 0);
    });
  });

  it("a message sent right after a reload mid-answer goes to the run as it did before the reload, and is answered", async () => {
    await withChat({ server: plain, model: "plain-chat-7b" }, async (page) => {
      await answering(page);
      await page.reload();
      await page.getByTestId("message-user").filter({ hasText: "slow 200" }).waitFor();
      await page.getByTestId("model-picker").filter({ hasText: "plain-chat-7b" }).waitFor();
      await send(page, "ещё вопрос");
      // a chat whose folder is still being prepared asks to send again, as a person would
      const input = page.getByTestId("composer-input");
      await until(async () => {
        if ((await input.inputValue()) === "") return true;
        if (await page.getByText("Подготавливается рабочая папка чата").count()) await page.getByTestId("composer-send").click();
        return false;
      }, "the message taken");
      await lastAnswer(page).filter({ hasText: "Это ответ модели на: ещё вопрос" }).waitFor({ timeout: 90_000 });
      await settled(page);
      assert.deepEqual(await page.getByTestId("chat-failure").allInnerTexts(), []);
      assert.equal(await page.getByText("незавершённая задача").count(), 0);
      // the message went into the run, as a refinement of it, not into a task beside it
      assert.equal(await page.getByTestId("message-assistant").count(), 2);
    });
  });

  it("a stop keeps what the answer had said, also after a reload, and Retry answers anew", async () => {
    await withChat({ server: plain, model: "plain-chat-7b" }, async (page) => {
      await ask(page, "Привет");
      // an answer long enough that the stop lands before its end however slow the machine
      await send(page, "slow 200");
      await lastAnswer(page).filter({ hasText: "s5 " }).waitFor({ timeout: 30_000 });
      const words = (text) => /s0(?: s\d+)*/.exec(text)?.[0] ?? "";
      const shown = words(await lastAnswer(page).innerText());
      await page.getByTestId("composer-stop").click();
      await settled(page);
      const kept = await lastAnswer(page).innerText();
      // every word shown before the stop is still there
      assert.match(kept, /s0 s1 s2 s3 s4 s5/);
      assert.ok(words(kept).startsWith(shown), `kept «${words(kept)}», shown before the stop «${shown}»`);
      assert.doesNotMatch(kept, /s199/);
      await page.reload();
      await lastAnswer(page).filter({ hasText: "s0 s1 s2 s3 s4 s5" }).waitFor({ timeout: 30_000 });
      await lastAnswer(page).getByRole("button", { name: "Повторить", exact: true }).click();
      await lastAnswer(page).filter({ hasText: "s199" }).waitFor({ timeout: 90_000 });
      assert.equal(await page.locator(".chat-controller-error").count(), 0);
      assert.equal(await page.getByTestId("message-user").filter({ hasText: "slow 200" }).count(), 1);
    });
  });

  it("a long paste comes in as a file, one too large is refused with what to do, and the chat answers on", async () => {
    await withChat({}, async (page, core) => {
      await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: core.origin });
      const input = page.getByTestId("composer-input");
      const paste = async (text) => {
        await input.click();
        await page.evaluate((t) => navigator.clipboard.writeText(t), text);
        await page.keyboard.press("Control+V");
      };
      await paste("y".repeat(100_000));
      await page.getByText("Вставленный текст.txt").first().waitFor();
      assert.equal(await input.inputValue(), "");
      const withFile = await ask(page, "Что в файле?");
      assert.match(await withFile.innerText(), /Это ответ модели на:/);
      // two bytes a letter: more than a text file may hold
      await paste("ж".repeat(100_000));
      await page.getByText(/^Вставленный текст больше .+: сохраните его файлом в папке проекта/).waitFor();
      assert.equal(await input.inputValue(), "");
      const short = await ask(page, "Привет");
      assert.match(await short.innerText(), /Это ответ модели на: Привет/);
    });
  });

  it("a rate limit says when to try again; a server failure says something else", async () => {
    await withChat({}, async (page) => {
      await ask(page, "error 429 1");
      const limited = await page.getByTestId("chat-failure").innerText();
      assert.match(limited, /ограничил частоту запросов \(HTTP 429\)\. Повторите через 1 с\./);
      await ask(page, "error 500");
      const failed = await page.getByTestId("chat-failure").innerText();
      assert.match(failed, /Провайдер временно недоступен \(HTTP 500\): «internal error»/);
      assert.doesNotMatch(failed, /runtime chat/);
    });
  });

  it("the same failing call over and over ends the turn with the reason", async () => {
    await withChat({}, async (page) => {
      const answer = await ask(page, "reread: no-such-file.txt");
      assert.match(await answer.innerText(), /Вызов .+ с теми же аргументами уже \d+ раз завершился ошибкой/);
      const calls = workSteps(await requestsFor(models, "reread: no-such-file.txt")).length;
      assert.ok(calls <= 9, `the model was asked ${calls} times`);
    });
  });

  it("in English the chat's own texts are English, the model's words stay as written", async () => {
    const english = (s) => ({ ...s, velquin_desktop_settings_v1: { ...s.velquin_desktop_settings_v1, general: { language: "en" } } });
    await withChat({ storage: english }, async (page) => {
      const answer = await ask(page, "Привет");
      const text = (await answer.innerText()).replace("Привет! Это ответ модели на: Привет", "");
      assert.match(text, /Worked/);
      assert.doesNotMatch(text, CYRILLIC);
      await ask(page, "error 500");
      const card = await page.getByTestId("chat-failure").innerText();
      assert.match(card, /The provider is temporarily unavailable \(HTTP 500\)/);
      assert.doesNotMatch(card, CYRILLIC);
      assert.doesNotMatch(await lastAnswer(page).innerText(), CYRILLIC);
    });
  });

  it("with no model chosen Send waits and the hint points at the picker", async () => {
    await withChat({ model: null }, async (page) => {
      await page.getByTestId("no-model-hint").filter({ hasText: "«Выбрать модель»" }).waitFor();
      await page.getByTestId("composer-input").fill("Привет");
      assert.equal(await page.getByTestId("composer-send").isDisabled(), true);
      assert.equal(await page.getByTestId("message-user").count(), 0);
    });
  });

  it("the notes of a new version open for a user who updated", async () => {
    const updated = (s) => ({ ...s, "velquin-desktop.whats-new.v1": "0.0.1@2020-01-01" });
    await withChat({ storage: updated, model: null }, async (page) => {
      await page.getByRole("dialog", { name: "Что нового" }).waitFor();
      assert.match(await page.evaluate(() => localStorage.getItem("velquin-desktop.whats-new.v1")), new RegExp(`^${VERSION.replace(/\./g, "\\.")}@`));
    });
  });
});
