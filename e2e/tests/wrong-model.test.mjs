// A model that is wrong, against the real core, the real kernel service and the local model stand-in:
// its contract and review steps and its calls come with faults in their content (a review that finds
// a requirement unmet, evidence that is no operation of the run, a reply cut mid-JSON, a call without a
// required argument, a call of a tool the step does not offer, a question in another language, a
// contract given as a tool call, repairs that fail twice; testing/fake-openai/wrong-answers.mjs). Each
// case says what the chat then shows and what the run's journal records. The cases share one app and
// one chat, in order: a contract that fails its repairs marks the model as one that writes none, so it
// comes last.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { invoke, makeCoreHome, pickModel, seedStorage, signedInWithLocalModels, startChatStack, startCore, stopChatStack, until, watchBridge } from "./harness.mjs";
import { controlPhase, lastUserText } from "../../testing/fake-openai/chat-script.mjs";
import { dataBlock, systemText, toolNames } from "../../testing/fake-openai/request-view.mjs";
import { ENGLISH_QUESTION, EXAMPLE_LINE, QUOTED_OUTPUT, SEARCHED_FOR, UNDECLARED_TOOL, WITHOUT_UNDECLARED } from "../../testing/fake-openai/wrong-answers.mjs";

let stack;
let core;
let home;
let page;
// the kernel's Start commands the page sent, for the scope and chat of each run
const starts = [];

before(async () => {
  stack = await startChatStack();
  home = makeCoreHome("velquin-e2e-wrong-");
  core = await startCore({}, { home });
  page = await stack.browser.context.newPage();
  watchBridge(page, ({ cmd, args }) => {
    if (cmd === "agent_kernel_request" && args?.payload?.command === "Start") starts.push(args.payload);
  });
  const seeded = signedInWithLocalModels(stack.models.base);
  // a failed step is asked again at once: the waits before its next attempts are the tests' own
  seeded.velquin_desktop_settings_v1.agent = { retryBaseMs: 0 };
  await seedStorage(page, seeded);
  await page.goto(core.url);
  await page.getByTestId("chat-view").waitFor();
  await pickModel(page, "chat-local-7b");
});
after(async () => {
  await page?.close();
  await core?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
  await stopChatStack(stack ?? {});
});

async function kernel(payload) {
  const reply = await invoke(core, "agent_kernel_request", { payload });
  assert.ok(reply.ok, reply.error);
  return reply.value;
}

/** The run the request `text` started, as the kernel's journal holds it. */
async function journal(text) {
  const start = starts.findLast((s) => s.request?.text === text);
  assert.ok(start, `a run started for «${text}»`);
  for (const entry of await kernel({ command: "List", scope: start.scope, chatId: start.chatId })) {
    const run = await kernel({ command: "Snapshot", scope: start.scope, runId: entry.id });
    if (run.commandId === start.commandId) return run;
  }
  throw new Error(`no run of «${text}» in the journal`);
}

/** Every model request the question `text` cost, in order, as {kind: "contract" | "review" | "work", body}. */
async function steps(text) {
  const requests = (await stack.models.requests()).filter((r) => r.body?.messages);
  return requests
    .map((r) => ({ kind: controlPhase(r.body) ?? "work", body: r.body }))
    .filter((s) => (s.kind === "work" ? lastUserText(s.body.messages) === text : dataBlock(s.body.messages).originalRequest === text));
}
const kinds = (list) => list.map((s) => s.kind);
const turnKinds = (run) => run.turns.map((t) => (t.kind === "turn" ? t.disposition : t.kind));

const answers = () => page.getByTestId("message-assistant");
const failures = () => page.getByTestId("chat-failure");
const settled = () => page.locator('[data-testid="message-assistant"][data-streaming]').waitFor({ state: "detached", timeout: 90_000 });

/** Sends `text`, waits for its answer to settle, and gives what the answer shows, its work opened. */
async function ask(text) {
  const before = await answers().count();
  await page.getByTestId("composer-input").fill(text);
  await page.getByTestId("composer-send").click();
  await until(async () => (await answers().count()) > before, `an answer to «${text}»`);
  await settled();
  return shown(answers().last());
}

async function shown(answer) {
  const fold = answer.locator(".work-fold");
  if ((await fold.count()) && (await fold.getAttribute("aria-expanded")) === "false") await fold.click();
  return answer.innerText();
}

// What went wrong shows on the page, with the page's own state, however a case fails.
async function screenshotOnFailure(name, body) {
  try {
    await body();
  } catch (error) {
    await page.screenshot({ path: join(stack.dir, `wrong-model-${name}-failed.png`), fullPage: true }).catch(() => {});
    throw error;
  }
}

describe("a model whose answers are wrong", () => {
  it("a review that finds one of two requirements unmet sends the answer back; the answer with what it lacked passes", () =>
    screenshotOnFailure("unmet", async () => {
      const text = "Как посмотреть справку? #unmet_requirement";
      const failed = await failures().count();
      const answer = await ask(text);
      assert.equal(answer.split(EXAMPLE_LINE).length, 2, answer);
      assert.match(answer, /Результат проверен/);
      assert.equal(await failures().count(), failed);
      const asked = await steps(text);
      assert.deepEqual(kinds(asked), ["contract", "work", "review", "work", "review"]);
      // the work step after the review was told what it found missing, and why
      const told = systemText(asked[3].body.messages);
      assert.match(told, /Проверка вернула предложенный ответ на доработку\. Следующий шаг: Допиши в конце ответа строку «Пример: velquin --help»/);
      assert.match(told, /Не хватает:\n- example: В ответе нет примера/);
      const run = await journal(text);
      assert.equal(run.state, "completed");
      assert.deepEqual(run.completionReviews.map((r) => [r.decision, r.fulfilledCount, r.requirementCount]), [["continue", 1, 2], ["completed", 2, 2]]);
      assert.deepEqual(run.task.requirementStates.map((s) => s.status), ["fulfilled", "fulfilled"]);
    }));

  it("a review whose evidence is no operation of the run is sent back, and stands once it names the run's own", () =>
    screenshotOnFailure("evidence", async () => {
      const cases = [
        ["an operation id the run never had", "Покажи файлы проекта #unknown_operation", /:99:0\\?" is no operationId/],
        ["a quote no tool printed", "Перечисли файлы проекта #quoted_evidence", new RegExp(`${QUOTED_OUTPUT}\\\\?" is no operationId`)],
      ];
      for (const [label, text, issue] of cases) {
        const failed = await failures().count();
        const answer = await ask(text);
        assert.match(answer, /Файлы проекта: Папка пуста\./, label);
        assert.match(answer, /Результат проверен/, label);
        assert.equal(await failures().count(), failed, label);
        const asked = await steps(text);
        assert.deepEqual(kinds(asked), ["contract", "work", "work", "review", "review"], label);
        // the repair said which evidence it refused
        assert.match(systemText(asked[4].body.messages), /Предыдущий служебный ответ отклонён \(исправление 1\)/, label);
        assert.match(systemText(asked[4].body.messages), issue, label);
        const run = await journal(text);
        assert.equal(run.state, "completed", label);
        assert.deepEqual(turnKinds(run), ["task_contract", "actions", "answer", "task_review", "task_review"], label);
        const listed = run.evidence.map((e) => e.operationId);
        assert.equal(listed.length, 1, label);
        assert.deepEqual(run.task.requirementStates[0].evidence, listed, label);
      }
    }));

  it("a contract cut off mid-object at the model's output limit is asked for again and the task goes on; one whose stream ends there fails the turn with the reason", () =>
    screenshotOnFailure("cut", async () => {
      const text = "Привет #cut_json";
      const failed = await failures().count();
      const answer = await ask(text);
      assert.match(answer, /Это ответ модели на: Привет #cut_json/);
      assert.equal(await failures().count(), failed);
      const asked = await steps(text);
      assert.deepEqual(kinds(asked), ["contract", "contract", "work", "review"]);
      assert.match(systemText(asked[1].body.messages), /Предыдущий служебный ответ отклонён \(исправление 1\).*answer: one JSON object/s);
      const run = await journal(text);
      assert.equal(run.state, "completed");
      assert.deepEqual(turnKinds(run), ["task_control_invalid", "task_contract", "answer", "task_review"]);

      const dropped = "Привет #dropped_json";
      const reason = "Поток оборвался до подтверждения завершения. Инструменты этого шага не выполнены.";
      await ask(dropped);
      assert.equal(await failures().count(), failed + 1);
      assert.match(await failures().last().innerText(), new RegExp(reason.replace(/\./g, "\\.")));
      assert.deepEqual(kinds(await steps(dropped)), ["contract"], "not asked again");
      const broken = await journal(dropped);
      assert.deepEqual([broken.state, broken.error], ["failed", { code: "incomplete_stream", message: reason }]);
    }));

  it("a call without an argument its tool requires does not run: the model is asked for the arguments alone, and the repaired call runs", () =>
    screenshotOnFailure("argument", async () => {
      const text = `Найди ${SEARCHED_FOR} #missing_argument`;
      const answer = await ask(text);
      assert.match(answer, /Параметры действия не прошли проверку\. Это действие не выполнено\./);
      assert.match(answer, /Поиск: Ничего не найдено по «TODO»\./);
      const work = (await steps(text)).filter((s) => s.kind === "work");
      assert.ok(toolNames(work[0].body.tools).length > 1, "the first step offers the run's tools");
      assert.deepEqual(toolNames(work[1].body.tools), ["project_search"], "the repair offers the one tool");
      const run = await journal(text);
      assert.equal(run.state, "completed");
      assert.deepEqual(turnKinds(run), ["task_contract", "continue", "actions", "answer", "task_review"]);
      const [, invalid, repaired] = run.turns;
      assert.deepEqual([invalid.reason, invalid.continuation, invalid.argumentRepair?.toolId], ["tool_arguments_invalid", "retry_arguments", "project_search"]);
      assert.deepEqual(repaired.parts.find((p) => p.type === "toolCall").call.arguments, { query: SEARCHED_FOR });
      // the call without its argument never ran: the one operation is the repaired one
      assert.deepEqual(run.evidence.map((e) => e.receipt.status), ["succeeded"]);
    }));

  it("a call of a tool the step does not offer runs nothing: the step is asked again, told so, and offered the run's own tools", () =>
    screenshotOnFailure("undeclared", async () => {
      const text = "Что в папке проекта? #undeclared_tool";
      const failed = await failures().count();
      const answer = await ask(text);
      assert.match(answer, new RegExp(WITHOUT_UNDECLARED));
      assert.doesNotMatch(answer, new RegExp(UNDECLARED_TOOL), "no activity of a call that never ran");
      assert.equal(await failures().count(), failed);
      const asked = await steps(text);
      assert.deepEqual(kinds(asked), ["contract", "work", "work", "review"]);
      const run = await journal(text);
      assert.equal(run.state, "completed");
      assert.deepEqual(turnKinds(run), ["task_contract", "continue", "answer", "task_review"]);
      const [, refused] = run.turns;
      assert.deepEqual([refused.reason, refused.continuation], ["tool_not_declared", "restart_actions"]);
      assert.deepEqual(run.evidence, [], "the shell call never ran");
      // the step asked again says why and offers what the run has, the named tool not among them
      const again = asked[2].body;
      assert.match(systemText(again.messages), /Предыдущий вызов назвал инструмент, которого нет в этом шаге; ничего не выполнено\./);
      assert.ok(!refused.toolIds.includes(UNDECLARED_TOOL), refused.toolIds.join());
      assert.deepEqual(refused.toolIds.filter((id) => !toolNames(again.tools).includes(id)), []);
    }));

  it("a question asked in another language than the person's is shown as the model wrote it, and the answer lets the task go on", () =>
    screenshotOnFailure("language", async () => {
      const text = "Посмотри папку и скажи, что в ней #other_language";
      const answer = await ask(text);
      assert.match(answer, new RegExp(`${ENGLISH_QUESTION.replace("?", "\\?")}`));
      // the chat's own words stay in the interface's language
      assert.match(answer, /Ожидает вашего ответа/);
      let run = await journal(text);
      assert.deepEqual([run.state, run.error.code, run.questions.map((q) => [q.kind, q.status, q.arguments.question])],
        ["blocked", "task_needs_input", [["clarification", "pending", ENGLISH_QUESTION]]]);
      const card = page.getByTestId("question-card");
      assert.equal(await card.locator(".question-text").innerText(), ENGLISH_QUESTION);
      await card.getByTestId("question-free").fill("src");
      await card.getByTestId("question-send").click();
      await until(async () => (await journal(text)).state === "completed", "the answered task completed");
      await settled();
      run = await journal(text);
      assert.deepEqual(run.questions.map((q) => [q.status, q.answer]), [["answered", "src"]]);
      const asked = await steps(text);
      assert.deepEqual(kinds(asked), ["contract", "work", "review", "review"]);
      assert.deepEqual(dataBlock(asked[3].body.messages).userClarifications, [{ question: ENGLISH_QUESTION, answer: "src" }]);
      // between the reviews, one work step given the answer as the person's words
      const answered = `Ответ на уточнение «${ENGLISH_QUESTION}»:\nsrc`;
      const work = (await stack.models.requests()).filter((r) => r.body?.messages && !controlPhase(r.body) && lastUserText(r.body.messages) === answered);
      assert.equal(work.length, 1);
    }));

  it("a contract given as a call of a tool the step never offered ends the turn with the reason, and nothing runs", () =>
    screenshotOnFailure("tool", async () => {
      const text = "Привет #unknown_tool";
      const failed = await failures().count();
      const answer = await ask(text);
      assert.match(answer, /Работа прервалась/);
      assert.equal(await failures().count(), failed + 1);
      assert.match(await failures().last().innerText(), /Внутренняя проверка не может выполнять инструменты\./);
      assert.deepEqual(kinds(await steps(text)), ["contract"], "no attempt again, no work");
      const run = await journal(text);
      assert.deepEqual([run.state, run.error], ["failed", { code: "task_protocol_error", message: "Внутренняя проверка не может выполнять инструменты." }]);
      assert.deepEqual([run.turns, run.evidence], [[], []]);
    }));

  it("a review still without its decision after two repairs lets the answer stand, unreviewed", () =>
    screenshotOnFailure("review-repairs", async () => {
      const text = "Привет #review_repair_fails";
      const answer = await ask(text);
      assert.match(answer, /Это ответ модели на: Привет #review_repair_fails/);
      assert.doesNotMatch(answer, /Результат проверен/);
      const reviews = (await steps(text)).filter((s) => s.kind === "review");
      assert.deepEqual(reviews.map((s) => /исправление (\d)/.exec(systemText(s.body.messages))?.[1] ?? null), [null, "1", "2"]);
      assert.match(systemText(reviews[2].body.messages), /decision: required/);
      const run = await journal(text);
      assert.deepEqual([run.state, run.task.completionMethod, run.task.controlFallback?.reason], ["completed", "unreviewed", "review_format"]);
      assert.deepEqual(turnKinds(run), ["task_contract", "answer", "task_control_invalid", "task_control_invalid", "task_control_invalid"]);
      assert.deepEqual(run.result, [{ type: "text", text: `Привет! Это ответ модели на: ${text}` }]);
    }));

  it("a contract still without its mode after two repairs becomes one answer to the message", () =>
    screenshotOnFailure("contract-repairs", async () => {
      const text = "Привет #repair_fails_twice";
      const answer = await ask(text);
      assert.match(answer, /Это ответ модели на: Привет #repair_fails_twice/);
      const asked = await steps(text);
      assert.deepEqual(kinds(asked), ["contract", "contract", "contract", "work"]);
      assert.match(systemText(asked[2].body.messages), /исправление 2\).*mode: required/s);
      const run = await journal(text);
      assert.deepEqual([run.state, run.task.mode, run.task.completionMethod, run.task.controlFallback?.reason], ["completed", "respond", "unreviewed", "contract_format"]);
      assert.deepEqual(turnKinds(run), ["task_control_invalid", "task_control_invalid", "task_control_invalid", "answer"]);
    }));
});
