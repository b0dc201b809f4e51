// The marketplace view against the real core: a marketplace on the GitHub stand-in (its archive
// made by real git) gives a skill and a plugin whose MCP server is the published reference server;
// and a user adds that same server from npm as their own, sees its tools, and a chat turn calls one.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import {
  makeCoreHome,
  seedStorage,
  SIGNED_IN,
  signedInWithLocalModels,
  startChatStack,
  startCore,
  startFakeComponents,
  startFakeGitHub,
  startFakeNodeDist,
  stopChatStack,
  workSteps,
} from "./harness.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const everything = join(root, "testing", "node_modules", "@modelcontextprotocol", "server-everything", "dist", "index.js");
const SUM_TOOL = /^mcp_[a-z0-9-]+_get-sum_[0-9a-f]{16}$/;

let stack;
before(async () => (stack = await startChatStack()));
after(() => stopChatStack(stack ?? {}));

// A marketplace repository as git archives it: a catalogue, a plugin with one MCP server, a skill.
function marketArchive() {
  const dir = mkdtempSync(join(tmpdir(), "velquin-e2e-market-"));
  const put = (path, text) => {
    mkdirSync(dirname(join(dir, path)), { recursive: true });
    writeFileSync(join(dir, path), text);
  };
  const catalog = {
    name: "Acme tools",
    plugins: [
      { name: "sums", source: "./plugins/sums", description: "Складывает числа через MCP" },
      { name: "writing", source: "./", description: "Навыки письма", skills: ["./skills/haiku"] },
    ],
  };
  put(".claude-plugin/marketplace.json", JSON.stringify(catalog));
  put("plugins/sums/.claude-plugin/plugin.json", JSON.stringify({ name: "sums", version: "1.0.0" }));
  put("plugins/sums/.mcp.json", JSON.stringify({ mcpServers: { sums: { command: process.execPath, args: [everything] } } }));
  put("skills/haiku/SKILL.md", "---\nname: haiku\ndescription: Пишет хайку\n---\n\nТри строки: 5, 7, 5 слогов.\n");
  const git = (...args) => execFileSync("git", ["-c", "core.hooksPath=/dev/null", "-c", "user.name=t", "-c", "user.email=t@example.com", ...args], { cwd: dir });
  git("init", "-q");
  git("add", ".");
  git("commit", "-qm", "market");
  const commit = git("rev-parse", "HEAD").toString().trim();
  const archive = git("archive", "--format=tar.gz", "--prefix=market-main/", "HEAD");
  rmSync(dir, { recursive: true, force: true });
  return { catalog, commit, archive };
}

async function openMarketplace(page, url, tab) {
  await page.goto(url);
  await page.getByRole("button", { name: "Маркетплейс" }).click();
  await page.getByTestId("marketplace").waitFor();
  await page.getByRole("tab", { name: tab }).click();
}

async function confirmLaunch(page, command) {
  const launch = page.getByRole("region", { name: "Запуск серверов" }).getByRole("dialog");
  await launch.waitFor({ timeout: 60_000 });
  assert.equal((await launch.locator("pre").textContent()).trim(), command);
  await launch.getByRole("button", { name: "Запустить" }).click();
  await launch.waitFor({ state: "detached" });
}

describe("the marketplace view", () => {
  it("installs a marketplace's skill and its plugin, whose server starts once its command was shown", async () => {
    const github = await startFakeGitHub();
    const home = makeCoreHome("velquin-e2e-market-");
    const core = await startCore({ VELQUIN_GITHUB_ARCHIVE_URL: github.base, VELQUIN_GITHUB_RAW_URL: github.base }, { home });
    const page = await stack.browser.context.newPage();
    try {
      const { catalog, commit, archive } = marketArchive();
      await github.control({ catalogs: { "acme/market": JSON.stringify(catalog) }, archives: { "acme/market/HEAD": { base64: archive.toString("base64") } } });
      await seedStorage(page, signedInWithLocalModels(stack.models.base));
      await openMarketplace(page, core.url, "Маркетплейсы");
      await page.getByLabel("Репозиторий маркетплейса").fill("acme/market");
      await page.getByRole("button", { name: "Добавить маркетплейс" }).click();

      const skill = page.getByTestId("market-skill-haiku");
      await skill.getByRole("button", { name: "Установить" }).click();
      await skill.getByText("установлен", { exact: true }).waitFor({ timeout: 30_000 });
      assert.match(readFileSync(join(home, ".agents/skills/haiku/SKILL.md"), "utf8"), /name: haiku/);

      const plugin = page.getByTestId("market-plugin-sums");
      await plugin.getByRole("button", { name: "Установить" }).click();
      await confirmLaunch(page, `${process.execPath} ${everything}`);
      await plugin.getByText(/Подключено серверов: 1, инструментов: \d+/).waitFor({ timeout: 60_000 });
      const marker = JSON.parse(readFileSync(join(home, ".agents/plugins/sums/.velquin-source.json"), "utf8"));
      assert.equal(marker.commit, commit, "the installed commit is recorded");
      assert.equal(marker.marketplace, "acme/market");

      await page.getByRole("tab", { name: "Установленные" }).click();
      const installed = page.getByTestId("plugin-sums");
      await installed.getByText(/Работает · инструментов: \d+/).waitFor();
      await installed.getByText(/Инструменты \(\d+\)/).click();
      await installed.getByText("get-sum", { exact: true }).waitFor();
      await page.getByTestId("skill-haiku").waitFor();
      await page.screenshot({ path: join(stack.dir, "marketplace-installed.png") });
    } catch (error) {
      await page.screenshot({ path: join(stack.dir, "marketplace-failed.png") }).catch(() => {});
      throw error;
    } finally {
      await page.close();
      await core.stop();
      await github.stop();
      rmSync(home, { recursive: true, force: true });
    }
  });

  it("adds the published reference server as the user's own, shows its tools and a chat turn calls one", async () => {
    assert.ok(existsSync(everything), "the reference server is installed from npm under testing/");
    const home = makeCoreHome("velquin-e2e-own-server-");
    const core = await startCore({}, { home });
    const page = await stack.browser.context.newPage();
    const settled = () => page.locator('[data-testid="message-assistant"][data-streaming]').waitFor({ state: "detached", timeout: 90_000 });
    try {
      await seedStorage(page, signedInWithLocalModels(stack.models.base));
      await openMarketplace(page, core.url, "Мои серверы");
      const form = page.getByTestId("add-server");
      await form.getByLabel("Название").fill("Everything");
      await form.getByLabel("Программа", { exact: true }).fill(process.execPath);
      await form.getByLabel("Аргументы (по одному в строке)").fill(everything);
      await form.getByRole("button", { name: "Добавить и запустить" }).click();
      await confirmLaunch(page, `${process.execPath} ${everything}`);
      const card = page.getByTestId("own-server-everything-2");
      await card.getByText(/Работает · инструментов: \d+/).waitFor({ timeout: 60_000 });
      await card.getByText(/Инструменты \(\d+\)/).click();
      await card.getByText("get-sum", { exact: true }).waitFor();
      const stored = await page.evaluate((key) => JSON.parse(localStorage.getItem(key)), `velquin_desktop_mcp_servers_v1:${SIGNED_IN.user.id}`);
      assert.deepEqual(stored.map((s) => [s.id, s.command, s.args]), [["everything-2", process.execPath, [everything]]]);

      // the running server's tools go to the next chat turn
      await page.getByRole("button", { name: "Quorvanta" }).click();
      await page.getByTestId("chat-view").waitFor();
      await page.getByTestId("model-picker").click();
      await page.getByRole("option", { name: /chat-local-7b/ }).click();
      const before = (await stack.models.requests()).length;
      await page.getByTestId("composer-input").fill('mcp: get-sum {"a":2,"b":3}');
      await page.getByTestId("composer-send").click();
      const approval = page.getByRole("dialog").filter({ hasText: "Плагин «everything-2» хочет выполнить действие." });
      const answered = page.getByTestId("message-assistant").last().filter({ hasText: "Ответ плагина:" });
      await Promise.race([approval.waitFor({ timeout: 60_000 }).then(() => approval.getByRole("button", { name: "Разрешить один раз" }).click()), answered.waitFor({ timeout: 60_000 })]);
      await settled();
      await answered.waitFor({ timeout: 30_000 });
      const steps = workSteps((await stack.models.requests()).slice(before));
      const offered = (steps[0].body.tools ?? []).map((t) => t.function?.name);
      assert.ok(offered.some((n) => SUM_TOOL.test(n)), `the server's tool is offered: ${offered.join(", ")}`);
      const results = steps.at(-1).body.messages.filter((m) => m.role === "tool").map((m) => String(m.content));
      assert.match(results.at(-1), /5/);
      await page.screenshot({ path: join(stack.dir, "marketplace-own-server.png") });

      // a server that does not answer is said to in the interface's words, what the system said after them
      await openMarketplace(page, core.url, "Мои серверы");
      await form.getByRole("radio", { name: "Адрес (HTTP)" }).click();
      await form.getByLabel("Название").fill("Offline");
      await form.getByLabel("Адрес", { exact: true }).fill("http://127.0.0.1:9/mcp");
      await form.getByRole("button", { name: "Добавить и запустить" }).click();
      const offline = page.locator('[data-testid^="own-server-offline"]');
      await offline.getByText("Ошибка: Не удалось подключиться к 127.0.0.1:9: сервер не отвечает.", { exact: false }).waitFor({ timeout: 60_000 });
      assert.doesNotMatch(await offline.innerText(), /Ошибка: HTTP request failed/);
    } catch (error) {
      await page.screenshot({ path: join(stack.dir, "marketplace-own-server-failed.png") }).catch(() => {});
      throw error;
    } finally {
      await page.close();
      await core.stop();
      rmSync(home, { recursive: true, force: true });
    }
  });
  it("installs Node.js for Velquin on a machine without one, and a Velquin component, refusing a wrong digest", async () => {
    const dist = await startFakeNodeDist();
    const components = await startFakeComponents();
    const home = makeCoreHome("velquin-e2e-installers-");
    // no Node.js on this core's path, so the one it installs is the one it finds
    const core = await startCore(
      { PATH: "/nonexistent", VELQUIN_NODE_DIST_URL: dist.base + "/dist", VELQUIN_COMPONENTS_MANIFEST_URL: components.base + "/desktop/download/components/stable.json" },
      { home },
    );
    const page = await stack.browser.context.newPage();
    try {
      await components.control({
        artifacts: { draw: { text: "#!/bin/sh\necho draw\n" }, design: { text: "#!/bin/sh\necho design\n" } },
        components: [
          { kind: "draw-mcp", artifact: "draw", version: "1.4.0" },
          { kind: "design-mcp", artifact: "design", version: "2.0.0", sha256: "0".repeat(64) },
        ],
      });
      await seedStorage(page, signedInWithLocalModels(stack.models.base));
      await openMarketplace(page, core.url, "Каталог");
      const node = page.getByTestId("node-runtime");
      await node.getByText("Node.js не найден", { exact: false }).waitFor();
      await node.getByRole("button", { name: "Установить Node.js" }).click();
      await node.getByText("Node.js v20.11.1 · встроенный", { exact: false }).waitFor({ timeout: 60_000 });
      assert.equal(readFileSync(join(home, "config/com.velquin.desktop/node/VERSION"), "utf8"), "v20.11.1");

      await page.getByRole("tab", { name: "Установленные" }).click();
      const draw = page.getByTestId("component-draw-mcp");
      await draw.getByRole("button", { name: "Установить" }).click();
      await draw.getByText("установлен · 1.4.0").waitFor({ timeout: 60_000 });
      const installed = join(home, "config/com.velquin.desktop/components/velquin-draw-mcp-http");
      assert.equal(readFileSync(installed, "utf8"), "#!/bin/sh\necho draw\n");
      assert.equal(statSync(installed).mode & 0o777, 0o755);

      const design = page.getByTestId("component-design-mcp");
      await design.getByRole("button", { name: "Установить" }).click();
      await design.getByText(/контрольная сумма не совпала/).waitFor({ timeout: 60_000 });
      await design.getByText("не установлен", { exact: true }).waitFor();
      assert.ok(!existsSync(join(home, "config/com.velquin.desktop/components/velquin-design-mcp-http")));
      await page.screenshot({ path: join(stack.dir, "marketplace-installers.png") });
    } catch (error) {
      await page.screenshot({ path: join(stack.dir, "marketplace-installers-failed.png") }).catch(() => {});
      throw error;
    } finally {
      await page.close();
      await core.stop();
      await dist.stop();
      await components.stop();
      rmSync(home, { recursive: true, force: true });
    }
  });
});
