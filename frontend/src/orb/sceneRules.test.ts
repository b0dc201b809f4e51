import { describe, expect, it } from "vitest";
import { filesWord, OrbSceneRules, pageBudget, RECENT_KEY, type OrbChatState, type OrbExec, type OrbMode } from "./sceneRules";

/** The rules on a clock the test moves, a fixed random source and a storage of its own. */
function rig(mode: OrbMode = "working", random = () => 0.5) {
  let t = 1_000_000;
  const stored = new Map<string, unknown>();
  const rules = new OrbSceneRules(
    { now: () => t, random, read: (k) => stored.get(k), write: (k, v) => stored.set(k, v) },
    pageBudget(),
  );
  let state: OrbChatState = { mode, chatId: "c1", empty: false, streaming: false, bodyStarted: false, execs: [], awaiting: false, lastFailed: false, modelId: "m1" };
  const at = (patch: Partial<OrbChatState> = {}) => {
    state = { ...state, ...patch };
    return rules.choose(state);
  };
  return { rules, at, stored, wait: (ms: number) => (t += ms), now: () => t };
}

const tool = (id: string, command: string, status: string, more: Partial<OrbExec> = {}): OrbExec => ({ id, kind: "tool", command, status, ...more });

/** A whole run: streaming starts, the records pass through their states, streaming ends after `ms`. */
function run(r: ReturnType<typeof rig>, execs: OrbExec[], ms = 2000, end: Partial<OrbChatState> = {}) {
  r.at({ streaming: true, execs: [] });
  r.wait(ms / 2);
  r.at({ execs: execs.map((e) => ({ ...e, status: "inProgress" })) });
  r.at({ execs });
  r.wait(ms / 2);
  return r.at({ streaming: false, ...end });
}

const write = (id: string, path: string, status = "completed", output = "") => tool(id, "project_write_file", status, { target: path, output });
const command = (id: string, cmd: string, status: string) => tool(id, "project_run_command", status, { input: JSON.stringify({ command: cmd }) });

describe("the outcome a run ends with", () => {
  it.each<[string, OrbExec[], number, Partial<OrbChatState>, string, string | undefined]>([
    ["three saved files", [write("a", "src/a.ts"), write("b", "src/b.ts"), write("c", "src/c.ts")], 2000, {}, "Изменения сохранены: 3 файла", "check"],
    ["one file saved twice", [write("a", "src/a.ts"), write("b", "src/a.ts")], 2000, {}, "Изменения сохранены", "check"],
    ["a passing check", [command("k", "npm test", "completed")], 2000, {}, "Проверки пройдены: npm test", "check"],
    ["a failing last check beats saved files", [write("a", "a.ts"), command("k1", "cargo test", "completed"), command("k2", "npx tsc", "failed")], 2000, {}, "Проверка не прошла: npx tsc", undefined],
    ["a run shorter than 450 ms", [write("a", "a.ts")], 400, {}, "", undefined],
    ["a command that is no check", [command("k", "ls -la", "completed")], 2000, {}, "", undefined],
  ])("%s", (_name, execs, ms, end, caption, action) => {
    const r = rig();
    const scene = run(r, execs, ms, end);
    if (!caption) {
      expect(scene?.caption ?? "").not.toMatch(/Изменения|Провер/);
      return;
    }
    expect(scene).toMatchObject({ visible: true, caption });
    expect(scene?.action?.type).toBe(action);
  });

  it.each([
    [1, "файл"], [2, "файла"], [4, "файла"], [5, "файлов"], [11, "файлов"], [12, "файлов"], [14, "файлов"], [21, "файл"], [22, "файла"], [111, "файлов"], [112, "файлов"],
  ])("%i takes «%s»", (n, word) => expect(filesWord(n)).toBe(word));

  it("keeps a failed check through typing for 3.2 s, while an ordinary flash goes", () => {
    const r = rig();
    const failed = run(r, [command("k", "pytest", "failed")]);
    expect(failed).toMatchObject({ caption: "Проверка не прошла: pytest", essential: true, cloud: "split" });
    r.rules.signal("typing");
    r.wait(3000);
    expect(r.at()).toMatchObject({ visible: true, caption: "Проверка не прошла: pytest" });
    r.wait(300);
    expect(r.at()?.visible).toBe(false);

    const s = rig();
    expect(run(s, [write("a", "a.ts")])?.caption).toBe("Изменения сохранены");
    s.rules.signal("typing");
    expect(s.at()?.visible).toBe(false);
  });

  it("sets the error hold when the last answer failed, until the user types", () => {
    const r = rig();
    expect(run(r, [], 2000, { lastFailed: true })).toMatchObject({ expression: "warning", action: { type: "warn" } });
    r.wait(60_000);
    expect(r.at()?.action?.type).toBe("warn");
    r.rules.signal("typing");
    expect(r.at()?.visible).toBe(false);
  });

  it("answers a cancelled run with a short neutral flash", () => {
    const r = rig();
    r.at({ streaming: true });
    r.wait(1000);
    r.rules.signal("cancel");
    expect(r.at({ streaming: false, lastFailed: true })).toMatchObject({ expression: "neutral", exit: "center", caption: "" });
  });
});

describe("reactions while a run streams", () => {
  it.each<[string, OrbExec, string | null, string | undefined]>([
    ["a refused write shows nothing", write("w", "src/x.ts", "failed", "Пользователь отклонил изменение"), null, undefined],
    ["a write failing with an expected error is an ordinary failure", write("w", "src/x.ts", "failed", "файл не найден"), "", undefined],
    ["a write failing otherwise", write("w", "src/deep/x.ts", "failed", "disk full"), "Не удалось сохранить x.ts", "package"],
    ["a server that does not answer", tool("t", "web_fetch", "failed", { output: "ECONNREFUSED 1.2.3.4" }), "Чтение страницы не отвечает", "apart"],
    ["a time-out names the record's folder", tool("t", "mcp_call", "failed", { output: "timed out", cwd: "docs-server" }), "docs-server не отвечает", "apart"],
    ["an empty search", tool("t", "project_search", "completed", { output: "Ничего не найдено" }), "", "frame"],
    ["a plugin that connects", tool("p", "plugin_install", "completed"), "Плагин подключён", "join"],
    ["a plugin that does not", tool("p", "plugin_install", "failed"), "Плагин не подключился", "join"],
  ])("%s", (_name, exec, caption, action) => {
    const r = rig();
    r.at({ streaming: true });
    r.wait(500);
    r.at({ execs: [{ ...exec, status: "inProgress" }] });
    const scene = r.at({ execs: [exec] });
    if (caption === null) {
      expect(scene?.action?.type).not.toBe("package");
      expect(scene?.expression).not.toBe("warning");
      return;
    }
    expect(scene).toMatchObject({ caption });
    expect(scene?.action?.type).toBe(action);
  });

  it("shows nothing for the first 350 ms, then the running tool with its label", () => {
    const r = rig();
    expect(r.at({ streaming: true, execs: [tool("a", "project_read_file", "inProgress")] })).toBeNull();
    r.wait(349);
    expect(r.at()).toBeNull();
    r.wait(1);
    expect(r.at()).toMatchObject({ visible: true, expression: "attentive", cloud: "dense", action: { type: "cards" }, caption: "Чтение файла" });
    expect(r.at({ execs: [tool("b", "custom_tool", "inProgress")] })).toMatchObject({ expression: "focused", working: true, caption: "custom_tool" });
  });

  it.each<[string, OrbExec, string]>([
    ["a task being defined", { id: "phase:r:contract", kind: "phase", command: "velquin_phase", status: "inProgress", label: "Определяю задачу" }, "Определяю задачу"],
    ["a result being checked", { id: "phase:r:review", kind: "phase", command: "velquin_phase", status: "inProgress", label: "Проверяю результат" }, "Проверяю результат"],
    ["a command of the agent's own", { id: "x1", kind: "command", command: "ls", status: "inProgress", label: "Выполняется" }, "Выполнение команды"],
  ])("names %s as what is happening, not as a command unless it is one", (_name, record, caption) => {
    const r = rig();
    r.at({ streaming: true, execs: [record] });
    r.wait(400);
    expect(r.at()).toMatchObject({ visible: true, expression: "focused", working: true, caption });
  });

  it("follows the work routine one 5.2 s period at a time and says when the next one starts", () => {
    const r = rig();
    r.at({ streaming: true });
    r.wait(400);
    const first = r.at();
    expect(first?.entrance).toBe("peek");
    expect(r.rules.nextWake()).toBe(r.now() - 400 + 5200);
    r.wait(5200);
    const second = r.at();
    expect(second?.key).not.toBe(first?.key);
  });

  it("says «Модель готова» when the model has loaded", () => {
    const r = rig();
    r.at({ streaming: true, phaseStage: "loading" });
    r.wait(400);
    expect(r.at()).toMatchObject({ cloud: "assemble", working: true });
    expect(r.at({ phaseStage: "streaming" })?.caption).toBe("Модель готова");
  });
});

describe("signals, waiting and modes", () => {
  it.each<[OrbMode, boolean]>([["working", false], ["always", true]])("typing in mode %s leaves the figure visible: %s", (mode, visible) => {
    const r = rig(mode);
    r.rules.signal("poke");
    expect(r.at()?.visible).toBe(true);
    r.rules.signal("typing");
    expect(r.at()?.visible ?? false).toBe(visible);
    r.wait(1500);
    expect(r.at()?.visible ?? false).toBe(mode === "always");
  });

  it("draws no scene at all in mode off", () => {
    const r = rig("off");
    r.rules.signal("poke");
    expect(r.at({ awaiting: true })).toBeNull();
  });

  it("plays a pointing action once per 30 s across the page", () => {
    const r = rig();
    expect(r.at({ awaiting: true })?.action).toEqual({ type: "point", dir: "up-left" });
    r.at({ awaiting: false });
    r.wait(10_000);
    r.at({ streaming: true });
    r.at({ streaming: false });
    const again = r.at({ awaiting: true });
    expect(again).toMatchObject({ expression: "waiting", entrance: "peek", spot: { near: "field" } });
    expect(again?.action).toBeUndefined();
    expect(r.at({ awaiting: true, awaitingKind: "review" })).toMatchObject({ caption: "Изменения подготовлены. Проверьте перед применением", action: { type: "compare", point: false } });
  });

  it("flashes a choice of the attach reaction and names a count above one", () => {
    const r = rig();
    r.rules.signal("attached", 3);
    const scene = r.at();
    expect(scene?.caption).toBe("Добавлено файлов: 3");
    r.wait(1900);
    expect(r.at()?.visible).toBe(false);
  });

  it("never draws a variant among the slot's last two while others remain", () => {
    const draws = [0.0, 0.99, 0.0, 0.5];
    const r = rig("working", () => draws.shift() ?? 0);
    const picks = [r.rules.chooseVariant("done", ["glance", "smile", "nod"]), r.rules.chooseVariant("done", ["glance", "smile", "nod"]), r.rules.chooseVariant("done", ["glance", "smile", "nod"])];
    expect(new Set(picks).size).toBe(3);
    expect(r.stored.get(RECENT_KEY)).toEqual({ done: [picks[2], picks[1]] });
    expect(r.rules.chooseVariant("done", ["glance", "smile", "nod"], "occasion")).toBe(r.rules.chooseVariant("done", ["glance", "smile", "nod"], "occasion"));
  });

  it("in mode always pokes with a play and rests interactive between scenes, hidden ones leave in their last pose", () => {
    const r = rig("always", () => 0.2);
    expect(r.at()).toMatchObject({ key: "rest", visible: true, interactive: true, expression: "neutral" });
    r.rules.signal("poke");
    const poke = r.at();
    expect(poke?.interactive).toBe(true);
    expect(poke?.expression).toMatch(/friendly|curious/);
    const w = rig("working");
    w.rules.signal("poke");
    const shown = w.at();
    w.wait(1400);
    expect(w.at()).toEqual({ ...shown, visible: false, caption: "", interactive: false });
  });

  it("returns the same value while nothing changed, so the figure does not restart", () => {
    const r = rig();
    const a = r.at({ awaiting: true });
    expect(r.at()).toBe(a);
  });

  it("drops everything when the chat changes", () => {
    const r = rig();
    run(r, [write("a", "a.ts")]);
    expect(r.at({ chatId: "c2" })?.visible).toBe(false);
  });

  it("flashes a swap when the model changes outside a run", () => {
    const r = rig();
    r.at();
    expect(r.at({ modelId: "m2" })?.action).toEqual({ type: "swap" });
  });
});
