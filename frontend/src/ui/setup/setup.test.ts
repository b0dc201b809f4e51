import { describe, expect, it } from "vitest";
import { normaliseSettings, setSettingPath } from "../../settings/settings";
import { acceleratorKeys, trayLabel } from "./desktopText";
import { downloadLine, progressWidth, type DownloadState } from "./download";
import { finishEvent } from "./finish";
import {
  chosenLocalModel,
  defaultChoice,
  laterHint,
  localSummary,
  modelLead,
  readCatalogue,
  recommend,
  type LocalProvider,
  type Recommendation,
  type Variant,
} from "./modelPage";
import {
  PAGES,
  nameToSend,
  offersBack,
  offersSkip,
  prefillName,
  pressesPrimary,
  primaryLabel,
  toggleMany,
  toggleSingle,
  type ModelChoice,
} from "./pages";

const GB = 1024 ** 3;
const later: ModelChoice = { kind: "later" };

describe("page flow", () => {
  it("has nine pages in their order", () => {
    expect(PAGES).toEqual(["theme", "profile", "work", "uses", "model", "shortcut", "memory", "source", "done"]);
  });

  it.each([
    ["theme", later, "Продолжить", false],
    ["profile", later, "Продолжить", true],
    ["work", later, "Продолжить", true],
    ["uses", later, "Продолжить", true],
    ["model", later, "Продолжить", true],
    ["model", { kind: "local", provider: "ollama" }, "Продолжить", true],
    ["model", { kind: "catalog", id: "m", sizeBytes: null }, "Скачать", true],
    ["shortcut", later, "Продолжить", false],
    ["memory", later, "Продолжить", false],
    ["source", later, "Продолжить", true],
    ["done", later, "Открыть Velquin", false],
  ] as const)("%s with %j: primary %s, skip offered %s", (page, choice, primary, skip) => {
    expect(primaryLabel(page, choice).text).toBe(primary);
    expect(offersSkip(page)).toBe(skip);
  });

  it("puts the download size on the model page's button", () => {
    expect(primaryLabel("model", { kind: "catalog", id: "m", sizeBytes: 4.7 * GB })).toEqual({
      text: "Скачать · {size}",
      values: { size: "4.7 GB" },
    });
  });

  it("hides the back button on the first page only", () => {
    expect(PAGES.map((_, i) => offersBack(i))).toEqual([false, true, true, true, true, true, true, true, true]);
  });

  const key = { key: "Enter", composing: false, ctrl: false, meta: false, targetTag: "BODY", targetEditable: false };
  it.each([
    [{}, true],
    [{ targetTag: "INPUT" }, true],
    [{ key: "Escape" }, false],
    [{ composing: true }, false],
    [{ ctrl: true }, false],
    [{ meta: true }, false],
    [{ targetTag: "BUTTON" }, false],
    [{ targetTag: "TEXTAREA" }, false],
    [{ targetTag: "A" }, false],
    [{ targetTag: "DIV", targetEditable: true }, false],
  ])("Enter with %j presses primary: %s", (over, pressed) => {
    expect(pressesPrimary({ ...key, ...over })).toBe(pressed);
  });

  it("toggles single and multiple choices", () => {
    expect(toggleSingle("", "Дизайн")).toBe("Дизайн");
    expect(toggleSingle("Дизайн", "Дизайн")).toBe("");
    expect(toggleSingle("Дизайн", "Маркетинг")).toBe("Маркетинг");
    expect(toggleMany(["code"], "images")).toEqual(["code", "images"]);
    expect(toggleMany(["code", "images"], "code")).toEqual(["images"]);
  });
});

describe("profile name", () => {
  it.each([
    [{ preferredName: "Аня", name: "Анна Петрова" }, "Аня"],
    [{ preferredName: "", name: "Анна Петрова" }, "Анна"],
    [{ name: "  Анна   Петрова " }, "Анна"],
    [{}, ""],
    [null, ""],
    [{ preferredName: "x".repeat(80) }, "x".repeat(60)],
  ])("prefill of %j is %j", (user, name) => {
    expect(prefillName(user)).toBe(name);
  });

  it.each([
    ["Аня", "", "Аня"],
    ["  Аня  ", "", "Аня"],
    ["Аня", "Аня", null],
    ["   ", "Аня", null],
    ["", undefined, null],
    ["Анна", "Аня", "Анна"],
  ])("typed %j over stored %j sends %j", (typed, stored, sent) => {
    expect(nameToSend(typed, stored)).toBe(sent);
  });
});

function variant(over: Partial<Variant>): Variant {
  return {
    id: "v",
    name: "v",
    family: "f",
    sizeBytes: GB,
    purposes: ["general"],
    capabilities: [],
    specialised: false,
    embedding: false,
    updatedAt: null,
    pulls: 0,
    ...over,
  };
}

describe("model page", () => {
  const ollama: LocalProvider = { id: "ollama", label: "Ollama", models: ["llama3", "qwen2", "phi3", "mistral"] };
  const lmstudio: LocalProvider = { id: "lmstudio", label: "LM Studio", models: ["gemma"] };
  const rec: Recommendation = { variant: variant({ id: "qwen-7b", sizeBytes: 4 * GB }), reason: "Лучший выбор" };

  it.each([
    [{ localFound: true, recommended: true, platform: "Linux", usesChosen: true }, "На компьютере уже есть модели — можно начать с них."],
    [{ localFound: false, recommended: true, platform: "Linux", usesChosen: true }, "Подобрали под этот компьютер с {os} и ваши задачи. Работает без интернета."],
    [{ localFound: false, recommended: true, platform: "Linux", usesChosen: false }, "Подобрали под этот компьютер с {os}. Работает без интернета."],
    [{ localFound: false, recommended: true, platform: null, usesChosen: true }, "Подобрали под этот компьютер и ваши задачи. Работает без интернета."],
    [{ localFound: false, recommended: true, platform: null, usesChosen: false }, "Подобрали под этот компьютер. Работает без интернета."],
    [{ localFound: false, recommended: false, platform: "Linux", usesChosen: true }, "Модели работают на этом компьютере, без интернета."],
  ])("lead for %j", (opts, lead) => {
    expect(modelLead(opts).text).toBe(lead);
  });

  it.each([
    [[ollama, lmstudio], [rec], { kind: "local", provider: "ollama" }],
    [[lmstudio], [rec], { kind: "local", provider: "lmstudio" }],
    [[], [rec], { kind: "catalog", id: "qwen-7b", sizeBytes: 4 * GB }],
    [[], [], { kind: "later" }],
  ])("default choice of %#", (locals, recs, choice) => {
    expect(defaultChoice(locals, recs)).toEqual(choice);
  });

  it.each([
    [{ kind: "local", provider: "lmstudio" } as const, [ollama, lmstudio], "lmstudio:gemma"],
    [{ kind: "local", provider: "ollama" } as const, [ollama, lmstudio], "ollama:llama3"],
    [{ kind: "local", provider: "ollama" } as const, [lmstudio], null],
    [{ kind: "later" } as const, [ollama], null],
  ])("a setup that chose %j starts the chat on %s", (choice, locals, model) => {
    expect(chosenLocalModel(choice, locals)).toBe(model);
  });

  it("names two local models and counts the rest", () => {
    expect(localSummary(ollama.models)).toEqual({ names: "llama3, qwen2", more: 2 });
    expect(localSummary(["gemma"])).toEqual({ names: "gemma", more: 0 });
  });

  it("points the later choice at the cloud only with network access", () => {
    expect(laterHint(true)).toBe("Каталог моделей или облачный провайдер в настройках");
    expect(laterHint(false)).toBe("В разделе «Модели» — весь каталог");
  });
});

describe("recommendations", () => {
  const now = Date.parse("2026-12-15T00:00:00Z");
  const machine = { totalBytes: 16 * GB };
  const catalogue = [
    variant({ id: "coder-1b", family: "coder", sizeBytes: 1 * GB, purposes: ["code"] }),
    variant({ id: "coder-3b", family: "coder", sizeBytes: 2.3 * GB, purposes: ["code"] }),
    variant({ id: "coder-7b", family: "coder", sizeBytes: 4.5 * GB, purposes: ["code"] }),
    variant({ id: "coder-32b", family: "coder", sizeBytes: 20 * GB, purposes: ["code"] }),
    variant({ id: "think-8b", family: "think", sizeBytes: 5 * GB, purposes: ["reasoning"] }),
    variant({ id: "eye-4b", family: "eye", sizeBytes: 3 * GB, capabilities: ["vision"] }),
    variant({ id: "embed-vision", family: "embed", sizeBytes: 0.5 * GB, capabilities: ["vision"], embedding: true }),
    variant({ id: "chat-3b", family: "chat", sizeBytes: 2 * GB }),
    variant({ id: "chat-8b", family: "chat", sizeBytes: 5 * GB, updatedAt: now - 10 * 86_400_000 }),
    variant({ id: "medic-7b", family: "medic", sizeBytes: 4.5 * GB, specialised: true, purposes: ["code"] }),
    variant({ id: "nosize", family: "nosize", sizeBytes: null }),
  ];
  const ids = (r: Recommendation[]) => r.map((x) => [x.variant.id, x.reason]);

  // of the variants that fit, the one nearest half the size of the largest wins
  it("picks one model per chosen purpose, in the order code, reasoning, vision", () => {
    expect(ids(recommend(catalogue, machine, ["images", "research", "code"], now))).toEqual([
      ["coder-3b", "Для кода"],
      ["think-8b", "Для анализа"],
      ["eye-4b", "Для картинок"],
    ]);
  });

  it("fills from the general recommendation without repeating a family", () => {
    const got = recommend(catalogue, machine, ["code"], now);
    expect(got).toHaveLength(3);
    expect(got[0]).toMatchObject({ reason: "Для кода" });
    expect(new Set(got.map((r) => r.variant.family)).size).toBe(3);
    expect(got.every((r) => r.reason)).toBe(true);
  });

  it("calls the first general model the best choice when no use was chosen", () => {
    const got = recommend(catalogue, machine, [], now);
    expect(got[0].reason).toBe("Лучший выбор");
    expect(got.slice(1).every((r) => r.reason === null)).toBe(true);
    expect(got.some((r) => r.variant.specialised || r.variant.embedding || r.variant.sizeBytes == null)).toBe(false);
  });

  it("prefers a recently updated or widely pulled variant when sizes are close", () => {
    const reasoning = [
      variant({ id: "big", family: "a", sizeBytes: 10 * GB, purposes: ["reasoning"] }),
      variant({ id: "half", family: "b", sizeBytes: 5 * GB, purposes: ["reasoning"] }),
      variant({ id: "fresh", family: "c", sizeBytes: 4.5 * GB, purposes: ["reasoning"], updatedAt: now - 30 * 86_400_000 }),
      variant({ id: "popular", family: "d", sizeBytes: 4.6 * GB, purposes: ["reasoning"], pulls: 2_000_000 }),
    ];
    const best = (list: Variant[]) => recommend(list, { totalBytes: 32 * GB }, ["research"], now)[0].variant.id;
    expect(best(reasoning)).toBe("fresh");
    expect(best(reasoning.filter((v) => v.id !== "fresh"))).toBe("popular");
    const stale = reasoning.map((v) => (v.id === "fresh" ? { ...v, updatedAt: now - 200 * 86_400_000 } : v));
    expect(best(stale.filter((v) => v.id !== "popular"))).toBe("half");
  });

  it("gives nothing to a machine too small for every variant", () => {
    expect(recommend(catalogue, { totalBytes: 256 * 1024 ** 2 }, ["code"], now)).toEqual([]);
    expect(defaultChoice([], [])).toEqual({ kind: "later" });
  });

  it("reads the catalogue's families into variants and skips what it cannot use", () => {
    const got = readCatalogue({
      families: [
        { family: "coder", name: "Coder", purposes: ["code"], variants: [{ id: "coder-7b", size: 4 * GB, pulls: 2e6, updatedAt: "2026-12-01" }, { size: 1 }] },
        { id: "eye", capabilities: ["vision"], variants: [{ id: "eye-4b", name: "Eye 4B", size: 0 }] },
        "junk",
      ],
    });
    expect(got).toEqual([
      expect.objectContaining({ id: "coder-7b", name: "Coder", family: "coder", sizeBytes: 4 * GB, purposes: ["code"], pulls: 2e6, updatedAt: Date.parse("2026-12-01") }),
      expect.objectContaining({ id: "eye-4b", name: "Eye 4B", family: "eye", sizeBytes: null, capabilities: ["vision"], purposes: ["general"] }),
    ]);
    expect(readCatalogue("not_built:")).toEqual([]);
  });
});

describe("shortcut page", () => {
  it.each([
    ["CommandOrControl+Shift+Space", "macos", ["⌘", "⇧", "Space"]],
    ["CommandOrControl+Shift+Space", "linux", ["Ctrl", "Shift", "Space"]],
    ["Control+Alt+K", "macos", ["⌃", "⌥", "K"]],
    ["Control+Alt+K", "windows", ["Ctrl", "Alt", "K"]],
    ["Command+Option+J", "linux", ["⌘", "⌥", "J"]],
  ] as const)("%s on %s", (accel, platform, keys) => {
    expect(acceleratorKeys(accel, platform)).toEqual(keys);
  });

  it.each([
    ["macos", "Значок в строке меню"],
    ["windows", "Значок на панели задач"],
    ["linux", "Значок в трее"],
    ["unknown", "Значок в трее"],
  ] as const)("tray on %s", (platform, label) => {
    expect(trayLabel(platform)).toBe(label);
  });
});

describe("finishing", () => {
  let settings = normaliseSettings({});
  settings = setSettingPath(settings, "appearance", "dark");
  settings = setSettingPath(settings, "profile.uses", ["code"]);
  settings = setSettingPath(settings, "sync.draw", false);

  it.each([
    ["done", { kind: "later" }, false, null, "setup_done", "later", null],
    ["done", { kind: "local", provider: "ollama" }, false, null, "setup_done", "local", "ollama"],
    ["done", { kind: "catalog", id: "coder-7b", sizeBytes: 1 }, true, "coder", "setup_done", "download", "coder"],
    // closing names the page it was closed on
    ["closed", { kind: "later" }, true, "coder", "setup_closed", "download", "coder"],
  ] as const)("%s with %j", (how, choice, started, family, name, model, modelFamily) => {
    const event = finishEvent({ how, page: "model", settings, choice, downloadStarted: started, downloadFamily: family, source: "habr" });
    expect(event.name).toBe(name);
    expect(event.props).toMatchObject({
      theme: "dark",
      uses: ["code"],
      cloud: false,
      model,
      model_family: modelFamily,
      launch_at_login: false,
      menu_bar: true,
      memory_generate: true,
      memory_search: false,
      sync: false,
      source: "habr",
    });
    expect("step" in event.props).toBe(how === "closed");
  });
});

describe("done page download line", () => {
  const s = (over: Partial<DownloadState>): DownloadState => ({
    variantId: "m",
    family: "f",
    phase: "downloading",
    percent: null,
    error: null,
    ...over,
  });
  it.each([
    [s({ phase: "waiting" }), "Запускаем runtime…", 2],
    [s({}), "Скачивается… — продолжится в фоне", 2],
    [s({ percent: 1 }), "Скачивается · {percent}% — продолжится в фоне", 2],
    [s({ percent: 42 }), "Скачивается · {percent}% — продолжится в фоне", 42],
    [s({ phase: "done", percent: 100 }), "Скачана и готова к работе", 100],
    [s({ phase: "failed", error: "runtime pull: no space" }), "{error} Повторите в разделе «Модели».", 2],
  ])("%j", (state, text, width) => {
    expect(downloadLine(state).text).toBe(text);
    expect(progressWidth(state)).toBe(width);
  });
});
