// The models view: the local runtime (its state, install and update with their progress, start
// and stop, the local build, diagnostics with a saved report), the models it has (loaded and
// unloaded here), the catalogue's models that fit this machine, downloaded into it, and the model
// files other programs keep, brought in without a second download.
import { useEffect, useRef, useState } from "react";
import type { MemberName } from "../../bridge/bridge";
import { isLocalOnlyEdition } from "../../boot/profile";
import { inDesktopWindow } from "../../platform/shellServices";
import { useSettings } from "../../context/AppContext";
import { useRuntimeInstall } from "../../effects/DesktopEffects";
import { getSettingPath } from "../../settings/settings";
import { abortableSleep, progressWidth, startDownload, type DownloadState } from "../setup/download";
import { generalRecommendation, readCatalogue, type Variant } from "../setup/modelPage";
import { checkedByCore, PathField } from "../FolderPathField";
import {
  ACTION_LABELS,
  checkStatusText,
  STATE_LABELS,
  importFolder,
  installLine,
  readDiagnostics,
  readExternalModels,
  readRelease,
  releaseLine,
  runtimeActions,
  sizeText,
  UNKNOWN_STATUS,
  type DiagnosticsSummary,
  type ExternalModel,
  type RuntimeAction,
  type RuntimeRelease,
  type RuntimeStatus,
} from "./runtimePanel";
import { coreCall, useAction, useMachine, useRuntimeModels, useRuntimeOptions, useRuntimeStatus, type MachineInfo } from "./useRuntime";
import "./models.css";

function Progress({ percent }: { percent: number }) {
  return (
    <div className="models-bar" role="progressbar" aria-valuenow={percent} aria-valuemin={0} aria-valuemax={100}>
      <span style={{ width: `${percent}%` }} />
    </div>
  );
}

function Diagnostics({ summary, onSave, saving }: { summary: DiagnosticsSummary; onSave: () => void; saving: boolean }) {
  return (
    <div className="models-diagnostics" data-testid="runtime-diagnostics">
      <div className={summary.passed ? "models-ok" : "error-text"}>
        {summary.passed ? "Проверка пройдена" : "Проверка нашла неполадки"}
      </div>
      <ul>
        {summary.checks.map((c) => (
          <li key={c.name} className={`check-${c.status}`}>
            <span>{c.label}</span> <span className="muted">{checkStatusText(c)}</span>
            {c.code ? (
              <span className="muted" data-no-translate>
                {" "}
                ({c.code})
              </span>
            ) : null}
          </li>
        ))}
      </ul>
      {summary.id ? (
        <button type="button" className="btn small" disabled={saving} onClick={onSave}>
          Сохранить отчёт
        </button>
      ) : null}
    </div>
  );
}

function RuntimeCard({ status, refresh, statusError }: { status: RuntimeStatus; refresh: () => Promise<void>; statusError: string | null }) {
  const { settings } = useSettings();
  const options = useRuntimeOptions();
  const install = useRuntimeInstall();
  const { busy, error, run } = useAction();
  const [release, setRelease] = useState<RuntimeRelease | null>(null);
  const [diagnostics, setDiagnostics] = useState<DiagnosticsSummary | null>(null);
  // where the report went, when the place was typed
  const [saved, setSaved] = useState<{ path: string | null } | null>(null);
  const [typingSave, setTypingSave] = useState(false);
  const localBuild = typeof getSettingPath(settings, "runtime.localBuildDir") === "string" && !!options.localBuildDir;
  const installing = install?.progress.phase === "installing";
  const actions = runtimeActions(status, installing || busy !== null, localBuild);

  const installNow = () =>
    run("install", async () => {
      if (!install) throw new Error("Доступно в приложении Velquin Desktop");
      // a failed install tells its reason on the progress line
      await install.install(true);
      setRelease(null);
      await refresh();
    });

  const command = (action: RuntimeAction, name: MemberName) =>
    run(action, async () => {
      await coreCall(name, options);
      await refresh();
    });

  const act = (action: RuntimeAction) => {
    switch (action) {
      case "install":
        return installNow();
      case "start":
        return command(action, "startRuntime");
      case "stop":
        return command(action, "stopRuntime");
      case "restart":
        return command(action, "restartRuntime");
      case "sync":
        return command(action, "syncRuntimeLocalBuild");
      case "update":
        return run(action, async () => {
          const found = readRelease(await coreCall("checkRuntimeUpdate", options));
          if (!found) throw new Error("Сервер обновлений ответил непонятно");
          setRelease(found);
        });
      case "diagnose":
        return run(action, async () => {
          setSaved(null);
          setTypingSave(false);
          setDiagnostics(null);
          setDiagnostics(readDiagnostics(await coreCall("diagnoseRuntime", options, {})));
        });
    }
  };

  const save = (id: string) => {
    // a new save says nothing of the last one until it is done
    setSaved(null);
    // the browser host has no save dialog: the place is typed in, and the core checks it
    if (!inDesktopWindow()) return setTypingSave(true);
    return run("save", async () => {
      const answer = (await coreCall("saveRuntimeDiagnostics", id)) as { saved?: unknown } | null;
      setSaved(answer?.saved === true ? { path: null } : null);
    });
  };
  const saveTo = (id: string, path: string) =>
    checkedByCore(path, async (typed) => {
      const answer = (await coreCall("saveRuntimeDiagnostics", id, typed)) as { path?: unknown } | null;
      return typeof answer?.path === "string" ? answer.path : typed;
    });

  const progress = install?.progress;
  const state = installing ? "installing" : status.state;
  const failure = progress?.phase === "error" ? progress.error : null;
  return (
    <section className="models-card" data-testid="runtime-card">
      <div className="models-card-head">
        <h2>Runtime</h2>
        <span className={`runtime-state state-${state}`} data-testid="runtime-state">
          {STATE_LABELS[state]}
        </span>
      </div>
      {status.state === "missing" && !installing ? (
        <p className="muted">Runtime запускает локальные модели на этом компьютере. Он скачивается с сервера обновлений и проверяется перед установкой.</p>
      ) : null}
      {status.detail && state !== "running" ? (
        <p className="muted" data-no-translate>
          {status.detail}
        </p>
      ) : null}
      {status.fellBackToCpu ? <p className="muted">Сборка для видеокарты не запустилась — работает сборка для процессора.</p> : null}
      {progress && progress.phase !== "idle" ? (
        <div className="models-progress" role="status" data-testid="runtime-install-progress">
          <span data-no-translate={progress.phase === "error" ? true : undefined}>{installLine(progress, install?.percent ?? null)}</span>
          {progress.phase === "installing" ? <Progress percent={install?.percent ?? 2} /> : null}
        </div>
      ) : null}
      {status.error && !failure ? (
        <div className="error-text" role="alert" data-no-translate>
          {status.error}
        </div>
      ) : null}
      {statusError ? (
        <div className="error-text" role="alert" data-no-translate>
          {statusError}
        </div>
      ) : null}
      <div className="models-actions">
        {actions.map((a) => (
          <button
            key={a}
            type="button"
            className={a === "install" ? "btn small primary" : "btn small"}
            disabled={busy !== null}
            onClick={() => void act(a)}
          >
            {busy === a ? "Подождите…" : ACTION_LABELS[a]}
          </button>
        ))}
        {status.binaryFound ? (
          <button type="button" className="btn small" disabled={busy !== null} onClick={() => void run("folder", async () => void (await coreCall("openRuntimeFolder")))}>
            Открыть папку
          </button>
        ) : null}
      </div>
      {release ? (
        <div className="models-release" data-testid="runtime-release">
          <span>{releaseLine(release)}</span>
          {release.updateAvailable && !installing ? (
            <button type="button" className="btn small primary" disabled={busy !== null} onClick={() => void installNow()}>
              Обновить runtime
            </button>
          ) : null}
          {release.notes && release.updateAvailable ? (
            <p className="muted" data-no-translate>
              {release.notes}
            </p>
          ) : null}
        </div>
      ) : null}
      {busy === "diagnose" ? <p className="muted">Диагностика может занять до полутора минут…</p> : null}
      {diagnostics ? <Diagnostics summary={diagnostics} saving={busy !== null || typingSave} onSave={() => diagnostics.id && void save(diagnostics.id)} /> : null}
      {diagnostics?.id && typingSave ? (
        <PathField
          label="Куда сохранить отчёт"
          placeholder="/home/user/quorvanta-runtime-diagnostics.zip"
          submit="Сохранить"
          className="path-field"
          testId="diagnostics-save-path"
          check={(text) => saveTo(diagnostics.id as string, text)}
          onDone={(path) => {
            setTypingSave(false);
            if (path) setSaved({ path });
          }}
        />
      ) : null}
      {saved ? (
        <p className="muted" data-testid="diagnostics-saved">
          {saved.path ? (
            <>
              Отчёт сохранён: <span data-no-translate>{saved.path}</span>
            </>
          ) : (
            "Отчёт сохранён"
          )}
        </p>
      ) : null}
      {error ? (
        <div className="error-text" role="alert" data-no-translate>
          {error}
        </div>
      ) : null}
    </section>
  );
}

type Models = ReturnType<typeof useRuntimeModels>;

function RuntimeModels({ running, models }: { running: boolean; models: Models }) {
  const { rows, error: listError, refresh, client } = models;
  const { busy, error, run } = useAction();
  const contextLength = Number(getSettingPath(useSettings().settings, "runtime.contextLength")) || undefined;
  if (!running) return null;
  return (
    <section className="models-card" data-testid="runtime-models">
      <h2>Модели runtime</h2>
      {!rows.length && !listError ? <p className="muted">В runtime пока нет моделей. Скачайте рекомендованную ниже или перенесите из других программ.</p> : null}
      <ul className="models-list">
        {rows.map((m) => (
          <li key={m.id}>
            <span className="models-name" data-no-translate>
              {m.name}
            </span>
            <span className="muted" data-no-translate>
              {m.size}
            </span>
            <span className="muted">{m.loaded ? "загружена" : m.status === "downloading" ? "скачивается" : ""}</span>
            <button
              type="button"
              className="btn small"
              disabled={busy !== null || m.status === "downloading"}
              onClick={() =>
                void run(m.id, async () => {
                  if (m.loaded) await client.unloadModel(m.id);
                  else await client.loadModel(m.id, contextLength);
                  await refresh();
                })
              }
            >
              {busy === m.id ? "Подождите…" : m.loaded ? "Выгрузить" : "Загрузить"}
            </button>
          </li>
        ))}
      </ul>
      {listError || error ? (
        <div className="error-text" role="alert" data-no-translate>
          {error ?? listError}
        </div>
      ) : null}
    </section>
  );
}

function downloadText(s: DownloadState): string {
  switch (s.phase) {
    case "waiting":
      return "Ждём runtime…";
    case "done":
      return "Скачана";
    case "failed":
      return s.error ?? "Модель не скачалась.";
    default:
      return s.percent == null ? "Скачивается…" : `Скачивается · ${s.percent}%`;
  }
}

function Recommended({ machine, running }: { machine: MachineInfo | null; running: boolean }) {
  const { settings } = useSettings();
  const runtimeUrl = String(getSettingPath(settings, "runtime.baseUrl") ?? "");
  const [variants, setVariants] = useState<Variant[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [downloads, setDownloads] = useState<Record<string, DownloadState>>({});
  const cancels = useRef<Array<() => void>>([]);

  useEffect(() => {
    let live = true;
    coreCall("modelCatalogRemote").then(
      (answer) => live && setVariants(readCatalogue(answer)),
      () => live && setFailed(true),
    );
    return () => {
      live = false;
      for (const cancel of cancels.current) cancel();
    };
  }, []);

  if (isLocalOnlyEdition()) return null;
  const picks = variants && machine ? generalRecommendation(variants, { totalBytes: machine.totalBytes }) : [];
  const download = (v: Variant) => {
    const started = startDownload(v, {
      runtimeUrl,
      fetch: fetch.bind(window),
      sleep: abortableSleep,
      now: Date.now,
      onChange: (s) => setDownloads((d) => ({ ...d, [v.id]: s })),
    });
    cancels.current.push(started.cancel);
  };
  return (
    <section className="models-card" data-testid="recommended-models">
      <h2>Рекомендуем для этого компьютера</h2>
      {failed ? <p className="muted">Каталог моделей сейчас недоступен.</p> : null}
      {variants === null && !failed ? <p className="muted">Загрузка…</p> : null}
      {variants && machine && !picks.length ? <p className="muted">В каталоге нет моделей, которые поместятся в память этого компьютера.</p> : null}
      <ul className="models-list">
        {picks.map((v) => {
          const d = downloads[v.id];
          const active = d && (d.phase === "waiting" || d.phase === "downloading");
          return (
            <li key={v.id}>
              <span className="models-name" data-no-translate>
                {v.name}
              </span>
              <span className="muted" data-no-translate>
                {sizeText(v.sizeBytes)}
              </span>
              {d ? (
                <span className={d.phase === "failed" ? "error-text" : "muted"} data-no-translate={d.phase === "failed" ? true : undefined}>
                  {downloadText(d)}
                </span>
              ) : null}
              {d?.phase === "downloading" ? <Progress percent={progressWidth(d)} /> : null}
              <button type="button" className="btn small" disabled={!running || active || d?.phase === "done"} onClick={() => download(v)}>
                Скачать
              </button>
            </li>
          );
        })}
      </ul>
      {picks.length && !running ? <p className="muted">Скачивание начнётся, когда runtime заработает.</p> : null}
    </section>
  );
}

function ExternalModels({ running, models }: { running: boolean; models: Models }) {
  const { settings } = useSettings();
  const { rows, refresh, client } = models;
  const [found, setFound] = useState<ExternalModel[] | null>(null);
  const { busy, error, run } = useAction();
  const modelsDir = String(getSettingPath(settings, "runtime.modelsDir") ?? "");

  const search = () =>
    run("search", async () => {
      const known = rows.map((r) => r.path).filter((p): p is string => !!p);
      setFound(readExternalModels(await coreCall("discoverExternalModels", known)));
    });

  const bring = (m: ExternalModel) =>
    run(m.path, async () => {
      const prepared = await coreCall("prepareModelImport", { path: m.path, name: m.name, needsLink: m.needsLink }, modelsDir);
      if (typeof prepared !== "string" || !prepared) throw new Error("Модель не подготовлена к переносу");
      await client.importFromDirectory(importFolder(prepared));
      setFound((list) => list?.map((x) => (x.path === m.path ? { ...x, imported: true } : x)) ?? null);
      await refresh();
    });

  return (
    <section className="models-card" data-testid="external-models">
      <h2>Модели других программ</h2>
      <p className="muted">Файлы GGUF, которые уже скачали Ollama, LM Studio, Jan, GPT4All и Hugging Face, можно перенести в runtime без повторной загрузки.</p>
      <div className="models-actions">
        <button type="button" className="btn small" disabled={busy !== null} onClick={() => void search()}>
          {busy === "search" ? "Ищем…" : "Найти модели"}
        </button>
      </div>
      {found && !found.length ? <p className="muted">Моделей других программ не найдено.</p> : null}
      <ul className="models-list">
        {(found ?? []).map((m) => (
          <li key={m.path}>
            <span className="models-name" data-no-translate>
              {m.name}
            </span>
            <span className="muted" data-no-translate>
              {m.source} · {sizeText(m.sizeBytes)}
            </span>
            <button type="button" className="btn small" disabled={busy !== null || m.imported || !running} onClick={() => void bring(m)}>
              {m.imported ? "Уже в runtime" : busy === m.path ? "Переносим…" : "Перенести"}
            </button>
          </li>
        ))}
      </ul>
      {found?.length && !running ? <p className="muted">Перенос доступен, когда runtime работает.</p> : null}
      {error ? (
        <div className="error-text" role="alert" data-no-translate>
          {error}
        </div>
      ) : null}
    </section>
  );
}

function MachineLine({ machine, error }: { machine: MachineInfo | null; error: string | null }) {
  if (error)
    return (
      <p className="muted" data-no-translate>
        {error}
      </p>
    );
  if (!machine) return null;
  return (
    <p className="muted models-machine">
      <span>{`Память ${sizeText(machine.totalBytes)}`}</span>
      {machine.gpu ? <span>{`Видеокарта ${machine.gpu.name}`}</span> : null}
    </p>
  );
}

export default function ModelsView() {
  const { status, error, refresh } = useRuntimeStatus();
  const { machine, error: machineError } = useMachine();
  const running = status.state === "running";
  const models = useRuntimeModels(running, status.currentModel);
  return (
    <div className="models-view" data-testid="models-view" data-view-state={(machine || machineError) && (status !== UNKNOWN_STATUS || error) ? "ready" : "loading"}>
      <MachineLine machine={machine} error={machineError} />
      <RuntimeCard status={status} refresh={refresh} statusError={error} />
      <RuntimeModels running={running} models={models} />
      <Recommended machine={machine} running={running} />
      <ExternalModels running={running} models={models} />
    </div>
  );
}
