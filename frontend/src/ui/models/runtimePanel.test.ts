import { describe, expect, it } from "vitest";
import { IDLE_PROGRESS } from "../../effects/runtimeInstall";
import {
  importFolder,
  installLine,
  readDiagnostics,
  readExternalModels,
  readRelease,
  readStatus,
  checkStatusText,
  releaseLine,
  runtimeActions,
  runtimeModelRows,
  sizeText,
  UNKNOWN_STATUS,
} from "./runtimePanel";

describe("the core's runtime status", () => {
  it.each([
    ["stopped without a binary", { state: "stopped", binaryFound: false }, "missing"],
    ["stopped with a binary", { state: "stopped", binaryFound: true }, "stopped"],
    ["an error without a binary", { state: "error", binaryFound: false, error: "x" }, "error"],
    ["an install under way", { state: "installing", binaryFound: false }, "installing"],
    ["a state this view does not know", { state: "paused", binaryFound: true }, "unknown"],
  ])("reads %s", (_, answer, state) => {
    expect(readStatus(answer).state).toBe(state);
  });

  it("takes the current model from the runtime's own answer and the fallback from the record", () => {
    const status = readStatus({
      state: "running",
      binaryFound: true,
      managed: true,
      detail: "pid 7",
      error: "",
      system: { current_model: "qwen" },
      computeFallback: { fromVariant: "vulkan", reason: "native_startup_failed" },
    });
    expect(status).toMatchObject({ currentModel: "qwen", fellBackToCpu: true, managed: true, detail: "pid 7", error: null });
    expect(readStatus({ state: "running", binaryFound: true, computeFallback: null }).fellBackToCpu).toBe(false);
  });

  // the fallback record stays after the run it was made for: only a running runtime is the CPU build at work
  it.each([
    ["running", true],
    ["starting", false],
    ["stopped", false],
    ["error", false],
  ])("a fallback while %s is in effect: %s", (state, inEffect) => {
    expect(readStatus({ state, binaryFound: true, computeFallback: { fromVariant: "vulkan" } }).fellBackToCpu).toBe(inEffect);
  });

  it("reads anything else as unknown", () => {
    for (const answer of [null, "running", [], 3]) expect(readStatus(answer)).toEqual(UNKNOWN_STATUS);
  });
});

describe("the runtime's buttons", () => {
  const status = (state: string, binaryFound = true) => readStatus({ state, binaryFound });
  it.each([
    ["missing", status("stopped", false), false, false, ["install"]],
    ["missing with a local build", status("stopped", false), false, true, ["sync", "install"]],
    ["stopped", status("stopped"), false, false, ["start", "update", "diagnose"]],
    ["failed", status("error"), false, true, ["start", "update", "diagnose", "sync"]],
    ["running", status("running"), false, false, ["stop", "restart", "update", "diagnose"]],
    ["starting", status("starting"), false, false, ["stop"]],
    ["installing by the core", status("installing"), false, false, []],
    ["installing on this page", status("running"), true, true, []],
    ["not known yet", UNKNOWN_STATUS, false, false, []],
  ])("%s", (_, s, installing, localBuild, actions) => {
    expect(runtimeActions(s, installing, localBuild)).toEqual(actions);
  });
});

describe("the release check", () => {
  it.each([
    [{ runtimeVersion: "1.3.0", installedVersion: "1.2.0", updateAvailable: true }, "Доступна версия 1.3.0"],
    [{ runtimeVersion: "1.3.0", updateAvailable: true, critical: true }, "Доступна важная версия 1.3.0"],
    [{ runtimeVersion: "1.3.0", installedVersion: "1.3.0", updateAvailable: false }, "Установлена последняя версия 1.3.0"],
    // a local build has no installed version of its own
    [{ runtimeVersion: "1.3.0", installedVersion: null, updateAvailable: false }, "Установлена последняя версия 1.3.0"],
  ])("%j reads %j", (answer, line) => {
    const release = readRelease(answer);
    expect(release && releaseLine(release)).toBe(line);
  });

  it("refuses an answer that is not a record", () => {
    expect(readRelease("1.3.0")).toBeNull();
  });
});

describe("the install's progress line", () => {
  const installing = (what: string) => ({ ...IDLE_PROGRESS, phase: "installing" as const, what });
  it.each([
    [installing("runtime"), 40, "Скачивается runtime · 40%"],
    [installing(""), null, "Скачивается runtime…"],
    [installing("worker"), 5, "Скачивается worker · 5%"],
    [installing("doctor"), null, "Скачивается средство диагностики…"],
    [{ ...IDLE_PROGRESS, phase: "done" as const }, 100, "Runtime установлен"],
    [{ ...IDLE_PROGRESS, phase: "error" as const, error: "Runtime checksum mismatch: ab" }, null, "Runtime checksum mismatch: ab"],
  ])("%j at %j", (progress, percent, line) => {
    expect(installLine(progress, percent)).toBe(line);
  });
});

describe("the diagnostics report", () => {
  it("lists the checks in order, failed when one fails, with the codes of failures", () => {
    const summary = readDiagnostics({
      id: "run-1",
      report: {
        schema_version: 1,
        checks: [
          { name: "host_start", status: "fail", code: "host_exited" },
          { name: "worker_start", status: "skipped" },
          { name: "gpu_probe", status: "warning" },
        ],
      },
    });
    expect(summary.id).toBe("run-1");
    expect(summary.passed).toBe(false);
    expect(summary.checks.map((c) => [c.label, c.status, c.code])).toEqual([
      ["Запуск runtime", "fail", "host_exited"],
      ["Запуск worker", "skipped", null],
      ["gpu_probe", "warning", null],
    ]);
  });

  it.each([
    ["host_start", "pass", "Запуск runtime пройден"],
    ["worker_start", "fail", "Запуск worker не пройден"],
    ["text_stream", "skipped", "Потоковый ответ пропущен"],
    ["model_load", "pass", "Загрузка модели пройдена"],
    ["text_generation", "fail", "Генерация текста не пройдена"],
    ["gpu_probe", "skipped", "gpu_probe пропущена"],
  ])("%s %s reads «%s»", (name, status, line) => {
    const [check] = readDiagnostics({ id: "r", report: { checks: [{ name, status }] } }).checks;
    expect(`${check.label} ${checkStatusText(check)}`).toBe(line);
  });

  it("drops malformed checks, and a report with no check passes nothing", () => {
    const summary = readDiagnostics({ id: "r", report: { checks: [{ name: "host_start", status: "ok" }, { status: "pass" }, "x"] } });
    expect(summary.checks).toEqual([]);
    expect(summary.passed).toBe(false);
    expect(readDiagnostics({ id: "r", report: { checks: [{ name: "host_start", status: "pass" }] } }).passed).toBe(true);
    expect(readDiagnostics(null)).toEqual({ id: null, passed: false, checks: [] });
  });
});

describe("model lists", () => {
  it("marks the runtime's current model as loaded whatever its entry says", () => {
    const rows = runtimeModelRows(
      [
        { id: "a", name: "Model A", status: "available", size: 3 * 1024 ** 3, path: "/m/a.gguf" },
        { id: "b", status: "loaded", size_human: "2 GB" },
        { name: "only-a-name", status: "downloading" },
        { status: "loaded" },
      ],
      "a",
    );
    expect(rows.map((r) => [r.id, r.name, r.loaded, r.size, r.path])).toEqual([
      ["a", "Model A", true, "3.0 GB", "/m/a.gguf"],
      ["b", "b", true, "2 GB", null],
      ["only-a-name", "only-a-name", false, "", null],
    ]);
  });

  it("keeps the discovered files that can be imported", () => {
    const found = readExternalModels([
      { source: "Ollama", name: "llama3-8b", path: "/o/blobs/sha256-1", sizeBytes: 10, needsLink: true, imported: false },
      { source: "LM Studio", name: "", path: "/l/x.gguf" },
      { source: "Jan", name: "x", path: 5 },
      null,
    ]);
    expect(found).toEqual([{ source: "Ollama", name: "llama3-8b", path: "/o/blobs/sha256-1", sizeBytes: 10, needsLink: true, imported: false }]);
    expect(readExternalModels({ models: [] })).toEqual([]);
  });

  it.each([
    ["/m/imported/ollama/llama3/llama3.gguf", "/m/imported/ollama/llama3"],
    ["C:\\m\\imported\\x\\x.gguf", "C:\\m\\imported\\x"],
    ["x.gguf", "x.gguf"],
  ])("imports %s from %s", (path, folder) => {
    expect(importFolder(path)).toBe(folder);
  });

  it.each([
    [null, ""],
    [512, "512 B"],
    [1536, "2 KB"],
    [5 * 1024 ** 2, "5.0 MB"],
    [4.5 * 1024 ** 3, "4.5 GB"],
  ])("shows %j bytes as %j", (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });
});
