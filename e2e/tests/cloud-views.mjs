// What the notes, draw and design view tests share: the fake cloud site, a core pointed at it
// with the account's token in its secure store, Chromium, and a page signed in on one view.
import assert from "node:assert/strict";
import { SEEN_RELEASE, SIGNED_IN, invoke, launchBrowser, seedStorage, startCore, startFakeSite } from "./harness.mjs";

export const ACCOUNT = SIGNED_IN.user.id;

/** The site, the core (its cloud addresses on the site, and `env`) and Chromium; `stop` ends them. */
export async function startCloudStack(token, env = {}) {
  const site = await startFakeSite();
  const core = await startCore({
    VELQUIN_NOTES_URL: `${site.base}/api/notes`,
    VELQUIN_DRAW_API_URL: `${site.base}/api/draw`,
    VELQUIN_DESIGN_FILES_URL: `${site.base}/api/design/files`,
    ...env,
  });
  const browser = await launchBrowser();
  const saved = await invoke(core, "secure_store_set", {
    payload: { key: "velquin.authSession.token", value: JSON.stringify({ access_token: token, token_type: "Bearer", refreshable: false }), account: ACCOUNT },
  });
  assert.equal(saved.ok, true, JSON.stringify(saved));
  return {
    site,
    core,
    browser,
    async stop() {
      await browser.close();
      await core.stop();
      await site.stop();
    },
  };
}

/** A page signed in and on the service's view; `problems` collects the page's errors. */
export async function openView(stack, service, testId, storage = {}) {
  const page = await stack.browser.context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  await seedStorage(page, {
    ...SEEN_RELEASE,
    velquin_desktop_state: { ...SIGNED_IN, authSession: { provider: "velquin", authenticatedAt: Date.now(), token: null } },
    ...storage,
  });
  await page.goto(stack.core.url);
  await page.locator(`.rail [data-service="${service}"]`).click();
  await page.getByTestId(testId).waitFor();
  return { page, problems };
}
