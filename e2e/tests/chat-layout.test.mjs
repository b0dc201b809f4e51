// The chat beside its panels at the window sizes the app allows, in Chromium against the real core:
// every control of the chat and of the panel strip lies inside the window and is the element found
// at its centre (nothing covers it), the messages never scroll sideways, and the summary leaves some
// of them in sight.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { SEEN_RELEASE, SIGNED_IN, ensureArtifacts, invoke, launchBrowser, seedStorage, startCore } from "./harness.mjs";

const account = SIGNED_IN.user.id;
const chatId = "chat-1700000000000-layout";
const dir = ensureArtifacts();
let core;
let browser;

const now = Date.now();
const answer = "Вот подробный ответ на вопрос. ".repeat(12);
const messages = [];
for (let i = 0; i < 3; i++) {
  messages.push({ id: `u${i}`, role: "user", content: `Вопрос номер ${i}`, timestamp: now - 10_000 + i * 10 });
  messages.push({ id: `a${i}`, role: "assistant", content: answer, timestamp: now - 9_000 + i * 10 });
}
// the last answer failed: its card stands between the messages and the composer
const failed = "Модель не ответила за отведённое время. Повторите запрос или выберите другую модель.";
Object.assign(messages.at(-1), { content: `${answer}\n\nОшибка: ${failed}`, isError: true, errorMessage: failed });

// A side panel with pages whose titles are long, as pages' titles often are.
const LONG = "Очень длинный заголовок страницы, который сайт написал целиком, со всеми подробностями";
const sideTabs = [
  { id: "files-layout-1", kind: "files", params: {} },
  ...[1, 2, 3].map((n) => ({ id: `browser-layout-${n}`, kind: "browser", title: `${LONG} ${n}`, params: {} })),
];

function storage({ side = false, bottom = false } = {}) {
  const layout = {
    sideOpen: side,
    expanded: false,
    bottomOpen: bottom,
    sideTabs: side ? sideTabs : [],
    bottomTabs: bottom ? [{ id: "terminal-layout-1", kind: "terminal", params: {} }] : [],
    sideActive: side ? sideTabs[0].id : null,
    bottomActive: bottom ? "terminal-layout-1" : null,
  };
  return {
    ...SEEN_RELEASE,
    velquin_desktop_state: SIGNED_IN,
    velquin_desktop_settings_v1: { capabilities: { chatMemory: true } },
    [`velquin_desktop_chat_sessions_v1:${account}`]: {
      activeChatId: chatId,
      sessions: [{ id: chatId, title: "Вёрстка", createdAt: now, updatedAt: now, pinned: false }],
    },
    [`velquin-desktop.workbench.v2.${encodeURIComponent(account)}/${encodeURIComponent(chatId)}`]: layout,
  };
}

before(async () => {
  core = await startCore();
  browser = await launchBrowser();
  const written = await invoke(core, "chat_store_write", { account, chatId, messages });
  assert.equal(written.ok, true, JSON.stringify(written));
});

after(async () => {
  await browser?.close();
  await core?.stop();
});

async function openChat(size, layout) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  await page.setViewportSize(size);
  await seedStorage(page, storage(layout));
  await page.goto(core.url);
  await page.locator(".chat-row", { hasText: "Вёрстка" }).click();
  await page.getByTestId("message-assistant").last().waitFor();
  return { page, problems };
}

/**
 * The controls matched by `selectors` that a user cannot reach: outside the window, or covered at
 * their centre by something else. Each is named by its text or label. "A >> B" matches B inside the
 * last A. A control among the messages is first scrolled to, up or down, as a user scrolls the list
 * (never sideways, which would hide a control cut at the side).
 */
const unreachable = (page, selectors) =>
  page.evaluate((list) => {
    const name = (el) => (el.getAttribute("aria-label") || el.textContent || el.getAttribute("data-testid") || el.className).trim().slice(0, 40);
    const out = [];
    for (const selector of list) {
      const [scope, inner] = selector.split(" >> ");
      const found = inner ? [...([...document.querySelectorAll(scope)].at(-1)?.querySelectorAll(inner) ?? [])] : [...document.querySelectorAll(selector)];
      if (!found.length) out.push(`${selector}: none`);
      for (const el of found) {
        const list = el.closest("[data-testid=chat-messages]");
        if (list) {
          const box = list.getBoundingClientRect();
          const at = el.getBoundingClientRect();
          list.scrollTop += at.top + at.height / 2 - (box.top + box.height / 2);
        }
        const r = el.getBoundingClientRect();
        const inside = r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5;
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        if (!inside) out.push(`${name(el)}: outside the window at ${Math.round(r.left)},${Math.round(r.top)}–${Math.round(r.right)},${Math.round(r.bottom)}`);
        else if (!(hit === el || el.contains(hit))) out.push(`${name(el)}: covered by ${hit ? hit.className || hit.nodeName : "nothing"}`);
      }
    }
    return out;
  }, selectors);

/** How far the messages and the page scroll sideways (0 when they do not). */
const sideways = (page) =>
  page.evaluate(() => {
    const list = document.querySelector("[data-testid=chat-messages]");
    return { messages: list ? list.scrollWidth - list.clientWidth : -1, page: document.documentElement.scrollWidth - innerWidth };
  });

const LAST_ANSWER = "[data-testid=message-assistant] >> .chat-actions button";
const CHAT = ["[data-testid=summary-toggle]", "[data-testid=chat-menu]", "[data-testid=composer-input]", "[data-testid=composer-send]", "[data-testid=model-picker]"];
const STRIP = ["[data-testid=side-panel] [role=tab]", "[data-testid=side-panel] .tab-add", ".workbench-toggles button"];

const shot = (page, name) => page.screenshot({ path: join(dir, `chat-layout-${name}.png`) });

describe("the chat beside its panels", () => {
  it("at 1280×820 keeps every chat control beside the side panel, the branch menu in place and the tabs their own size", async () => {
    const { page, problems } = await openChat({ width: 1280, height: 820 }, { side: true });
    await page.getByTestId("side-panel").waitFor();
    const strayed = await unreachable(page, [...CHAT, LAST_ANSWER, ...STRIP.slice(0, 2)]);
    await shot(page, "1280-side");
    assert.deepEqual(strayed, []);
    assert.deepEqual(await sideways(page), { messages: 0, page: 0 });
    const widths = await page.locator("[data-testid=side-panel] [role=tab]").evaluateAll((tabs) => tabs.map((t) => t.getBoundingClientRect().width));
    assert.ok(widths.every((w) => w <= 240), `tab widths ${widths}`);

    await page.getByTestId("answer-branch").last().click();
    await page.getByTestId("answer-branch-new").waitFor();
    assert.deepEqual(await unreachable(page, ["[data-testid=answer-branch-new]"]), []);
    assert.deepEqual(await sideways(page), { messages: 0, page: 0 }, "the branch menu scrolls nothing sideways");
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("at 1280×820 with the terminal below, the open summary leaves messages in sight", async () => {
    const { page, problems } = await openChat({ width: 1280, height: 820 }, { side: true, bottom: true });
    await page.getByTestId("bottom-panel").waitFor();
    await page.getByTestId("summary-toggle").click();
    await page.getByTestId("chat-summary").waitFor();
    await shot(page, "1280-summary-terminal");
    const seen = await page.evaluate(() => {
      const list = document.querySelector("[data-testid=chat-messages]").getBoundingClientRect();
      const x = list.left + list.width / 2;
      // the rows of the list that the summary or anything else leaves uncovered
      let open = 0;
      for (let y = Math.ceil(list.top); y < list.bottom; y += 4) if (document.elementFromPoint(x, y)?.closest("[data-testid=chat-messages]")) open += 4;
      return { height: Math.round(list.height), open };
    });
    assert.ok(seen.open >= 60, `only ${seen.open} of the list's ${seen.height} px are in sight`);
    assert.deepEqual(await unreachable(page, ["[data-testid=composer-input]", "[data-testid=composer-send]"]), []);
    assert.deepEqual(problems, []);
    await page.close();
  });

  for (const size of [{ width: 1000, height: 650 }, { width: 980, height: 640 }]) {
    it(`at ${size.width}×${size.height} the panel over the chat keeps «К чату» in reach, and the chat comes back whole`, async () => {
      const { page, problems } = await openChat(size, { side: true, bottom: true });
      await page.getByTestId("side-panel").waitFor();
      await shot(page, `${size.width}-panel`);
      assert.deepEqual(await unreachable(page, [...STRIP, "[data-testid=back-to-chat]", "[data-testid=bottom-panel] [role=tab]"]), []);
      await page.getByTestId("back-to-chat").click();
      await page.getByTestId("side-panel").waitFor({ state: "detached" });
      await shot(page, `${size.width}-chat`);
      assert.deepEqual(await unreachable(page, [...CHAT, LAST_ANSWER, "[data-testid=failure-retry]"]), []);
      assert.deepEqual(await sideways(page), { messages: 0, page: 0 });
      // with the summary open too the composer stays in reach
      await page.getByTestId("summary-toggle").click();
      await page.getByTestId("chat-summary").waitFor();
      await shot(page, `${size.width}-summary`);
      assert.deepEqual(await unreachable(page, ["[data-testid=composer-input]", "[data-testid=composer-send]", "[data-testid=chat-menu]"]), []);
      assert.deepEqual(problems, []);
      await page.close();
    });
  }
});
