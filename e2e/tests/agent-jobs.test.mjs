// A background job of a kernel run, against the real core, the real kernel service and the local model
// stand-in: the model starts a job, which waits for the user's approval and is then started by the
// kernel's job service with the permit; the model reads its output page and, once the user allows
// that too, cancels it, and the job's process group is gone afterwards.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { makeCoreHome, openChatWithModel, seedStorage, signedInWithLocalModels, startChatStack, startCore, stopChatStack, workSteps } from "./harness.mjs";

const KERNEL_NOTE = "Циклом и журналом управляет ядро Velquin.";
let models;
let browser;
let dir;

const systemText = (body) => body.messages.filter((m) => m.role === "system").map((m) => String(m.content)).join("\n");
const toolResults = (body) => body.messages.filter((m) => m.role === "tool").map((m) => String(m.content));
const running = (marker) => {
  try {
    return execFileSync("pgrep", ["-f", marker], { encoding: "utf8" }).trim().length > 0;
  } catch {
    return false;
  }
};

before(async () => ({ dir, models, browser } = await startChatStack()));
after(() => stopChatStack({ browser, models }));

describe("background jobs of a kernel run", () => {
  it("starts a job only after approval, reads its output by offset and cancels it with its processes", async () => {
    const home = makeCoreHome("velquin-e2e-jobs-");
    const core = await startCore({}, { home });
    const page = await browser.context.newPage();
    // a sleep no other process has, to find the job's child
    const marker = `sleep 600.${process.pid}${Date.now() % 100000}`;
    const command = `echo 'вывод задания 42'; ${marker}`;
    try {
      await seedStorage(page, signedInWithLocalModels(models.base));
      await openChatWithModel(page, core.url);

      const before = (await models.requests()).length;
      await page.getByTestId("composer-input").fill(`job: ${command}`);
      await page.getByTestId("composer-send").click();
      const dialog = page.getByRole("dialog", { name: "Разрешить системную команду?" });
      await dialog.waitFor({ timeout: 60_000 });
      assert.equal(await dialog.getByTestId("approval-command").textContent(), command);
      assert.equal(running(marker), false, "nothing runs before the approval");
      await dialog.getByRole("button", { name: "Разрешить один раз" }).click();

      // stopping the job changes things too: the chat asks once more
      const stop = page.getByRole("dialog", { name: "Разрешить вызов инструмента?" });
      await stop.waitFor({ timeout: 60_000 });
      assert.equal(running(marker), true, "the approved job runs until it is cancelled");
      await stop.getByRole("button", { name: "Разрешить один раз" }).click();

      const answer = page.getByTestId("message-assistant").last();
      await answer.filter({ hasText: "Задание: вывод задания 42 | cancelled" }).waitFor({ timeout: 60_000 }).catch(async (error) => {
        await page.screenshot({ path: join(dir, "agent-jobs-failed.png") });
        const last = workSteps((await models.requests()).slice(before)).at(-1);
        const all = (await models.requests()).slice(before);
        const offered = last ? (last.body.tools ?? []).map((t) => t.function?.name).join(",") : "";
        const seen = last ? `${all.length} requests; offered ${offered}; ` + toolResults(last.body).map((t) => t.slice(-200)).join(" || ") : "no model step";
        throw new Error(`no answer with the job's output; the last answer reads: ${await answer.textContent().catch(() => null)}; the model last saw: ${seen}`, { cause: error });
      });
      await page.screenshot({ path: join(dir, "agent-jobs.png") });

      const steps = workSteps((await models.requests()).slice(before));
      assert.ok(systemText(steps[0].body).includes(KERNEL_NOTE), "the turn went through the kernel");
      const results = toolResults(steps.at(-1).body).map((text) => JSON.parse(text));
      const [start, ...rest] = results;
      const cancel = rest.at(-1);
      const pages = rest.slice(0, -1);
      assert.match(start.job.jobId, /^job-[0-9a-f]{40}$/);
      assert.equal(start.job.command, command);
      assert.equal(start.job.binding, undefined, "the status keeps the job's binding to itself");
      // pages follow each other by byte offset
      let offset = 0;
      for (const p of pages) {
        assert.equal(p.jobId, start.job.jobId);
        assert.equal(p.offset, offset);
        assert.equal(p.nextOffset, p.offset + Buffer.byteLength(p.text));
        offset = p.nextOffset;
      }
      assert.match(pages.at(-1).text, /вывод задания 42/);
      assert.equal(cancel.job.jobId, start.job.jobId);
      assert.equal(cancel.job.state, "cancelled");
      assert.equal(running(marker), false, "the cancel ended the job's process group");
    } finally {
      await page.close();
      await core.stop();
      rmSync(home, { recursive: true, force: true });
    }
  });
});
