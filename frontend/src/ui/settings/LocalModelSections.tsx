// The local-model sections of the settings: the runtime's models and their folder, the loaded
// model, the runtime's address, the model defaults, the machine and compute choice, and the
// runtime's start, updates and local build.
import { useState, type ReactNode } from "react";
import { member } from "../../bridge/bridge";
import { inDesktopWindow } from "../../platform/shellServices";
import { checkedByCore, PathField } from "../FolderPathField";
import { isLocalOnlyEdition } from "../../boot/profile";
import { useSettings } from "../../context/AppContext";
import { getSettingPath } from "../../settings/settings";
import type { GroupDef } from "../../shell/sections";
import { sizeText } from "../models/runtimePanel";
import { coreCall, useAction, useMachine, useRuntimeModels, useRuntimeOptions, useRuntimeStatus } from "../models/useRuntime";
import { Choice, ErrorLine, Toggle } from "./controls";
import "../models/models.css";
import { translateText } from "../../i18n/translate";

const SECTIONS: Record<string, () => GroupDef[]> = {
  "local-models": () => [
    {
      heading: "Папка моделей",
      rows: [
        { id: "models-dir", text: "Папка моделей Выбрать gguf" },
        { id: "import-dir", text: "Импорт моделей из папки Импортировать" },
      ],
    },
    { heading: "Модели в runtime", rows: [{ id: "model-list", text: "Модели в runtime Удалить" }] },
  ],
  "loaded-models": () => [
    {
      heading: "Загруженные модели",
      rows: [
        { id: "loaded", text: "Загруженная модель Выгрузить память" },
        { id: "idle-unload", text: "Выгружать модель без работы" },
      ],
    },
  ],
  "local-api": () => [
    {
      heading: "API локальной модели",
      rows: [
        { id: "base-url", text: "Адрес runtime порт" },
        { id: "endpoint", text: "Адрес для OpenAI-совместимых программ openai v1" },
        { id: "expose", text: "Доступ из локальной сети сеть" },
      ],
    },
  ],
  "model-defaults": () => [
    {
      heading: "Настройка модели",
      rows: [
        { id: "context", text: "Окно контекста context" },
        { id: "memory-guard", text: "Защита памяти" },
      ],
    },
  ],
  hardware: () => [
    {
      heading: "Оборудование",
      rows: [
        { id: "machine", text: "Память процессор видеокарта gpu cpu" },
        { id: "compute", text: "Вычисления видеокарта процессор vulkan gpu cpu" },
      ],
    },
  ],
  runtime: () => [
    {
      heading: "Запуск",
      rows: [
        { id: "auto-start", text: "Запускать runtime вместе с приложением" },
        { id: "log-level", text: "Подробность журнала log" },
      ],
    },
    ...(isLocalOnlyEdition()
      ? []
      : [
          {
            heading: "Обновления",
            rows: [
              { id: "auto-update", text: "Скачивать обновления автоматически" },
              { id: "channel", text: "Канал обновлений stable beta canary" },
              { id: "manifest", text: "Адрес манифеста обновлений" },
            ],
          },
        ]),
    { heading: "Локальная сборка", rows: [{ id: "local-build", text: "Папка локальной сборки build" }] },
  ],
};

/** The groups of a local-model section; null for the other sections. */
export function localModelGroups(id: string): GroupDef[] | null {
  return SECTIONS[id]?.() ?? null;
}

/** A text setting written when the field is left or Enter is pressed, not on every key. */
function TextSetting({ label, path, placeholder, children }: { label: string; path: string; placeholder?: string; children?: ReactNode }) {
  const app = useSettings();
  const stored = String(getSettingPath(app.settings, path) ?? "");
  const [draft, setDraft] = useState<string | null>(null);
  const commit = () => {
    if (draft !== null && draft.trim() !== stored) app.updateSetting(path, draft.trim());
    setDraft(null);
  };
  return (
    <label className="setting-row">
      <span>{label}</span>
      <span className="setting-actions">
        <input
          className="text-input"
          aria-label={label}
          placeholder={placeholder}
          value={draft ?? stored}
          data-no-translate
          onChange={(e) => setDraft(e.target.value)}
          onBlur={commit}
          onKeyDown={(e) => {
            if (e.key === "Enter") commit();
            if (e.key === "Escape") setDraft(null);
          }}
        />
        {children}
      </span>
    </label>
  );
}

function LocalModelsRows({ rows }: { rows: Set<string> }) {
  const app = useSettings();
  const options = useRuntimeOptions();
  const { status } = useRuntimeStatus();
  const running = status.state === "running";
  const models = useRuntimeModels(running && rows.has("model-list"), status.currentModel);
  const { busy, error, run } = useAction();
  const canChoose = !!member("chooseRuntimeModelsDir");
  // the browser host has no folder dialog: the folder is typed in, and the core checks it
  const [typing, setTyping] = useState<"choose" | "import" | null>(null);

  const takeModelsDir = (path: string) => app.updateSetting("runtime.modelsDir", path);
  const importFrom = (path: string) =>
    run("import", async () => {
      await models.client.importFromDirectory(path);
      await models.refresh();
    });
  const chooseModelsDir = () => {
    if (!inDesktopWindow()) return setTyping("choose");
    return run("choose", async () => {
      const path = await coreCall("chooseRuntimeModelsDir", null, translateText("Выберите папку моделей"));
      if (typeof path === "string" && path) takeModelsDir(path);
    });
  };
  const importDir = () => {
    if (!inDesktopWindow()) return setTyping("import");
    return run("import", async () => {
      const path = await coreCall("chooseRuntimeImportDir", options, null, translateText("Выберите папку для импорта моделей"));
      if (typeof path !== "string" || !path) return;
      await models.client.importFromDirectory(path);
      await models.refresh();
    });
  };
  const typed = (what: "choose" | "import") => (text: string) =>
    checkedByCore(text, async (path) => {
      const answer = what === "choose" ? await coreCall("chooseRuntimeModelsDir", path) : await coreCall("chooseRuntimeImportDir", options, path);
      return typeof answer === "string" && answer ? answer : path;
    });
  const typedField = (what: "choose" | "import") =>
    typing === what ? (
      <PathField
        initial={what === "choose" ? String(getSettingPath(app.settings, "runtime.modelsDir") ?? "") : ""}
        label={what === "choose" ? "Путь к папке моделей" : "Путь к папке для импорта моделей"}
        placeholder="/home/user/models"
        submit={what === "choose" ? "Выбрать" : "Импортировать"}
        className="path-field"
        testId={`${what === "choose" ? "models-dir" : "import-dir"}-path`}
        check={typed(what)}
        onDone={(path) => {
          setTyping(null);
          if (path && what === "choose") takeModelsDir(path);
          if (path && what === "import") void importFrom(path);
        }}
      />
    ) : null;

  return (
    <>
      {rows.has("models-dir") ? (
        <TextSetting label="Папка моделей" path="runtime.modelsDir" placeholder={status.modelsDir ?? ""}>
          {canChoose ? (
            <button type="button" className="btn small" disabled={busy !== null} onClick={() => void chooseModelsDir()}>
              Выбрать…
            </button>
          ) : null}
        </TextSetting>
      ) : null}
      {rows.has("models-dir") ? typedField("choose") : null}
      {rows.has("import-dir") ? (
        <div className="setting-row">
          <span>Импорт моделей из папки</span>
          <button type="button" className="btn small" disabled={busy !== null || !running} onClick={() => void importDir()}>
            Импортировать
          </button>
        </div>
      ) : null}
      {rows.has("import-dir") ? typedField("import") : null}
      {rows.has("model-list") ? (
        <div className="setting-row column">
          {!running ? <span className="muted">Runtime не запущен — список моделей появится, когда он заработает.</span> : null}
          {running && !models.rows.length ? <span className="muted">Моделей пока нет.</span> : null}
          <ul className="models-list">
            {models.rows.map((m) => (
              <li key={m.id}>
                <span className="models-name" data-no-translate>
                  {m.name}
                </span>
                <span className="muted" data-no-translate>
                  {m.size}
                </span>
                <button
                  type="button"
                  className="btn small danger"
                  disabled={busy !== null || m.loaded}
                  title={m.loaded ? "Сначала выгрузите модель" : undefined}
                  onClick={() =>
                    void run(m.id, async () => {
                      await models.client.deleteModel(m.id);
                      await models.refresh();
                    })
                  }
                >
                  Удалить
                </button>
              </li>
            ))}
          </ul>
        </div>
      ) : null}
      <ErrorLine text={error ?? models.error} />
    </>
  );
}

const IDLE_MINUTES: Array<[string, string]> = [
  ["5", "Через 5 минут"],
  ["10", "Через 10 минут"],
  ["30", "Через 30 минут"],
  ["60", "Через час"],
];

function LoadedModelRows({ rows }: { rows: Set<string> }) {
  const app = useSettings();
  const { status, refresh } = useRuntimeStatus();
  const models = useRuntimeModels(false, null);
  const { busy, error, run } = useAction();
  const idle = String(getSettingPath(app.settings, "runtime.idleUnloadMinutes") ?? 10);
  const current = status.currentModel;
  return (
    <>
      {rows.has("loaded") ? (
        <div className="setting-row">
          <span>{current ? <span data-no-translate>{current}</span> : status.state === "running" ? "Ни одна модель не загружена" : "Runtime не запущен"}</span>
          {current ? (
            <button
              type="button"
              className="btn small"
              disabled={busy !== null}
              onClick={() =>
                void run("unload", async () => {
                  await models.client.unloadModel(current);
                  await refresh();
                })
              }
            >
              Выгрузить
            </button>
          ) : null}
        </div>
      ) : null}
      {rows.has("idle-unload") ? (
        <Choice
          label="Выгружать модель без работы"
          value={IDLE_MINUTES.some(([v]) => v === idle) ? idle : "10"}
          options={IDLE_MINUTES}
          onChange={(v) => app.updateSetting("runtime.idleUnloadMinutes", Number(v))}
        />
      ) : null}
      <ErrorLine text={error} />
    </>
  );
}

function LocalApiRows({ rows }: { rows: Set<string> }) {
  const app = useSettings();
  const base = String(getSettingPath(app.settings, "runtime.baseUrl") ?? "").replace(/\/+$/, "");
  return (
    <>
      {rows.has("base-url") ? <TextSetting label="Адрес runtime" path="runtime.baseUrl" placeholder="http://localhost:8100" /> : null}
      {rows.has("endpoint") ? (
        <div className="setting-row">
          <span>Адрес для OpenAI-совместимых программ</span>
          <code className="setting-value" data-no-translate>
            {base}/v1
          </code>
        </div>
      ) : null}
      {rows.has("expose") ? (
        <>
          <Toggle
            label="Доступ из локальной сети"
            checked={getSettingPath(app.settings, "runtime.exposeToNetwork") === true}
            onChange={(v) => app.updateSetting("runtime.exposeToNetwork", v)}
          />
          <p className="muted">Runtime примет запросы с любых страниц и адресов. Изменение вступит в силу после перезапуска runtime.</p>
        </>
      ) : null}
    </>
  );
}

const CONTEXTS: Array<[string, string]> = [
  ["0", "Автоматически"],
  ...[4096, 8192, 16384, 32768, 65536, 131072].map((n): [string, string] => [String(n), `${n / 1024}K`]),
];

const MEMORY_GUARDS: Array<[string, string]> = [
  ["fit", "Подбирать под свободную память"],
  ["exact", "Точно как задано"],
  ["off", "Не ограничивать"],
];

function ModelDefaultsRows({ rows }: { rows: Set<string> }) {
  const app = useSettings();
  const context = String(getSettingPath(app.settings, "runtime.contextLength") ?? 0);
  const guard = String(getSettingPath(app.settings, "runtime.memoryGuard") ?? "fit");
  return (
    <>
      {rows.has("context") ? (
        <Choice
          label="Окно контекста"
          value={CONTEXTS.some(([v]) => v === context) ? context : "0"}
          options={CONTEXTS}
          onChange={(v) => app.updateSetting("runtime.contextLength", Number(v))}
        />
      ) : null}
      {rows.has("memory-guard") ? (
        <Choice
          label="Защита памяти"
          value={MEMORY_GUARDS.some(([v]) => v === guard) ? guard : "fit"}
          options={MEMORY_GUARDS}
          onChange={(v) => app.updateSetting("runtime.memoryGuard", v)}
        />
      ) : null}
    </>
  );
}

const COMPUTE: Array<[string, string]> = [
  ["auto", "Автоматически"],
  ["gpu", "Видеокарта (Vulkan)"],
  ["cpu", "Процессор"],
];

function HardwareRows({ rows }: { rows: Set<string> }) {
  const app = useSettings();
  const { machine, error } = useMachine();
  const compute = String(getSettingPath(app.settings, "runtime.compute") ?? "auto");
  return (
    <>
      {rows.has("machine") ? (
        <div className="setting-row column">
          {machine ? (
            <>
              <span>{`Память ${sizeText(machine.totalBytes)}`}</span>
              {machine.availableBytes != null ? <span className="muted">{`Свободно ${sizeText(machine.availableBytes)}`}</span> : null}
              {machine.cpuName ? (
                <span className="muted" data-no-translate>
                  {machine.cpuName}
                  {machine.cpuCount ? ` × ${machine.cpuCount}` : ""}
                </span>
              ) : null}
              <span className="muted">{machine.gpu ? `Видеокарта ${machine.gpu.name}` : "Видеокарта не найдена"}</span>
            </>
          ) : (
            <span className="muted">{error ? "Не удалось узнать оборудование" : "Загрузка…"}</span>
          )}
        </div>
      ) : null}
      {rows.has("compute") ? (
        <>
          <Choice
            label="Вычисления"
            value={COMPUTE.some(([v]) => v === compute) ? compute : "auto"}
            options={COMPUTE}
            onChange={(v) => app.updateSetting("runtime.compute", v)}
          />
          <p className="muted">Автоматически: сборка для видеокарты, а если она не запустится — для процессора.</p>
        </>
      ) : null}
    </>
  );
}

const LOG_LEVELS: Array<[string, string]> = [
  ["error", "Только ошибки"],
  ["warn", "Предупреждения"],
  ["info", "Обычная"],
  ["debug", "Подробная"],
];

const CHANNELS: Array<[string, string]> = [
  ["stable", "Стабильный"],
  ["beta", "Бета"],
  ["canary", "Ранний"],
];

function RuntimeRows({ rows }: { rows: Set<string> }) {
  const app = useSettings();
  const on = (p: string) => getSettingPath(app.settings, p) === true;
  const level = String(getSettingPath(app.settings, "runtime.logLevel") ?? "info");
  const channel = String(getSettingPath(app.settings, "runtime.updateChannel") ?? "stable");
  return (
    <>
      {rows.has("auto-start") ? (
        <Toggle label="Запускать runtime вместе с приложением" checked={on("runtime.autoStart")} onChange={(v) => app.updateSetting("runtime.autoStart", v)} />
      ) : null}
      {rows.has("log-level") ? (
        <Choice
          label="Подробность журнала"
          value={LOG_LEVELS.some(([v]) => v === level) ? level : "info"}
          options={LOG_LEVELS}
          onChange={(v) => app.updateSetting("runtime.logLevel", v)}
        />
      ) : null}
      {rows.has("auto-update") ? (
        <Toggle
          label="Скачивать обновления автоматически"
          checked={on("runtime.autoDownloadUpdates")}
          onChange={(v) => app.updateSetting("runtime.autoDownloadUpdates", v)}
        />
      ) : null}
      {rows.has("channel") ? (
        <Choice
          label="Канал обновлений"
          value={CHANNELS.some(([v]) => v === channel) ? channel : "stable"}
          options={CHANNELS}
          onChange={(v) => app.updateSetting("runtime.updateChannel", v)}
        />
      ) : null}
      {rows.has("manifest") ? <TextSetting label="Адрес манифеста обновлений" path="runtime.manifestBaseUrl" placeholder="https://" /> : null}
      {rows.has("local-build") ? (
        <>
          <TextSetting label="Папка локальной сборки" path="runtime.localBuildDir" placeholder="/path/to/build" />
          <p className="muted">Runtime из этой папки заменит выпущенный: его можно подключить в разделе «Модели».</p>
        </>
      ) : null}
    </>
  );
}

export function LocalModelSection({ id, rows }: { id: string; rows: Set<string> }): ReactNode {
  switch (id) {
    case "local-models":
      return <LocalModelsRows rows={rows} />;
    case "loaded-models":
      return <LoadedModelRows rows={rows} />;
    case "local-api":
      return <LocalApiRows rows={rows} />;
    case "model-defaults":
      return <ModelDefaultsRows rows={rows} />;
    case "hardware":
      return <HardwareRows rows={rows} />;
    case "runtime":
      return <RuntimeRows rows={rows} />;
    default:
      return null;
  }
}
