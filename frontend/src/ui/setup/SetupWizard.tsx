import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useAuth, useSettings, useNotices } from "../../context/AppContext";
import { flushTelemetry, recordEvent } from "../../context/usage";
import { errorText } from "../../bridge/bridge";
import { detectPlatform, platformName } from "../../platform/environment";
import { getSettingPath } from "../../settings/settings";
import { abortableSleep, downloadLine, progressWidth, startDownload, type DownloadState } from "./download";
import { finishEvent } from "./finish";
import { chosenLocalModel, defaultChoice, modelLead, recommend, type Recommendation, type Variant } from "./modelPage";
import { DEFAULTS_CHAT, readPreferences, writePreferences } from "../../chat/session/chatPreferences";
import {
  PAGES,
  PAGE_TEXT,
  nameToSend,
  offersBack,
  offersSkip,
  prefillName,
  pressesPrimary,
  primaryLabel,
  type ModelChoice,
} from "./pages";
import { MemoryPage, ModelPage, ProfilePage, ShortcutPage, SourcePage, ThemePage, UsesPage, WorkPage } from "./SetupPages";
import { useSetupData } from "./useSetupData";
import { markReleaseSeen } from "../releases";
import { APP_VERSION } from "../../boot/site";

const sizeGb = (v: Variant) => (v.sizeBytes ? Math.round((v.sizeBytes / 1024 ** 3) * 10) / 10 : null);

export function SetupWizard() {
  const app = { ...useAuth(), ...useSettings(), ...useNotices() };
  const platform = detectPlatform();
  const [index, setIndex] = useState(0);
  const page = PAGES[index];
  const [name, setName] = useState(() => prefillName(app.user));
  const [source, setSource] = useState("");
  const [picked, setPicked] = useState<ModelChoice | null>(null);
  const [download, setDownload] = useState<DownloadState | null>(null);
  const handle = useRef<{ cancel(): void; variantId: string } | null>(null);
  const finished = useRef(false);
  const data = useSetupData(app.settings);

  const uses = (getSettingPath(app.settings, "profile.uses") as string[] | undefined) ?? [];
  const recommendations: Recommendation[] | null = useMemo(() => {
    if (data.catalogue.state === "failed" || data.machine.state === "failed") return [];
    if (data.catalogue.state !== "ready" || data.machine.state !== "ready") return null;
    return recommend(data.catalogue.value, data.machine.value, uses);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [data.catalogue, data.machine, JSON.stringify(uses)]);
  const locals = data.locals.state === "ready" ? data.locals.value : [];
  const choice = picked ?? defaultChoice(locals, recommendations ?? []);
  const variantOf = (id: string) => recommendations?.find((r) => r.variant.id === id)?.variant ?? null;

  useEffect(() => {
    recordEvent("setup_step", { step: page, index });
  }, [page, index]);

  const next = () => setIndex((i) => Math.min(PAGES.length - 1, i + 1));
  const back = () => setIndex((i) => Math.max(0, i - 1));

  const finish = useCallback(
    (how: "done" | "closed") => {
      if (finished.current) return;
      finished.current = true;
      const event = finishEvent({
        how,
        page,
        settings: app.settings,
        choice,
        downloadStarted: download !== null,
        downloadFamily: download?.family ?? null,
        source,
      });
      recordEvent(event.name, event.props);
      void flushTelemetry();
      // the local model the page offered is the one the first chat starts on, unless one is chosen already
      const local = chosenLocalModel(choice, locals);
      if (local && !readPreferences(app.accountKey, DEFAULTS_CHAT).modelId) writePreferences(app.accountKey, DEFAULTS_CHAT, { modelId: local });
      markReleaseSeen(APP_VERSION);
      app.completeSetup();
    },
    [app, page, choice, download, source, locals],
  );

  // a started download outlives the wizard: it goes on in the background once the workspace opens
  const startModel = (variant: Variant) => {
    const reason = recommendations?.find((r) => r.variant.id === variant.id)?.reason ?? null;
    const facts = { family: variant.family, size_gb: sizeGb(variant), reason };
    recordEvent("model_download", { status: "started", ...facts });
    const started = startDownload(variant, {
      runtimeUrl: app.runtimeUrl,
      fetch: fetch.bind(window),
      sleep: abortableSleep,
      now: Date.now,
      onChange: setDownload,
    });
    handle.current = { cancel: started.cancel, variantId: variant.id };
    void started.done.then((s) => {
      if (s.phase === "done") recordEvent("model_download", { status: "finished", ...facts });
      if (s.phase === "failed") recordEvent("model_download", { status: "failed", ...facts });
    });
  };

  const modelAction = () => {
    const wanted = choice.kind === "catalog" ? choice.id : null;
    if (handle.current && handle.current.variantId !== wanted) {
      handle.current.cancel();
      handle.current = null;
      setDownload(null);
    }
    if (wanted && !handle.current) {
      const variant = variantOf(wanted);
      if (variant) startModel(variant);
    }
  };

  const primary = () => {
    if (page === "done") return finish("done");
    if (page === "profile") {
      const send = nameToSend(name, app.user?.preferredName);
      if (send)
        void app.updateAccountProfile({ preferred_name: send }).catch((e: unknown) => app.notify(errorText(e), undefined, "error"));
    }
    if (page === "model") modelAction();
    next();
  };
  const primaryRef = useRef(primary);
  primaryRef.current = primary;

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const target = e.target instanceof HTMLElement ? e.target : null;
      const press = pressesPrimary({
        key: e.key,
        composing: e.isComposing,
        ctrl: e.ctrlKey,
        meta: e.metaKey,
        targetTag: target?.tagName ?? "",
        targetEditable: target?.isContentEditable ?? false,
      });
      if (!press) return;
      e.preventDefault();
      primaryRef.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const label = primaryLabel(page, choice);
  const text = PAGE_TEXT[page];
  const lead =
    page === "model"
      ? modelLead({
          localFound: locals.length > 0,
          recommended: (recommendations?.length ?? 0) > 0,
          platform: platformName(platform),
          usesChosen: uses.length > 0,
        })
      : text.lead
        ? { text: text.lead }
        : null;

  return (
    <div className="setup" data-page={page}>
      <div className="setup-top">
        <div className="setup-progress" aria-hidden="true">
          {PAGES.map((p, i) => (
            <span key={p} className={i <= index ? "mark on" : "mark"} />
          ))}
        </div>
        {/* the last step has its own button that ends the setup */}
        {index < PAGES.length - 1 ? (
          <button type="button" className="btn small setup-close" onClick={() => finish("closed")}>
            Пропустить настройку
          </button>
        ) : null}
      </div>
      <div className="setup-body">
        <h1 className="setup-title">{text.title}</h1>
        {lead ? <p className="setup-lead">{app.t(lead.text, lead.values)}</p> : null}
        <div className="setup-page">
          {page === "theme" ? <ThemePage /> : null}
          {page === "profile" ? <ProfilePage name={name} setName={setName} /> : null}
          {page === "work" ? <WorkPage /> : null}
          {page === "uses" ? <UsesPage /> : null}
          {page === "model" ? (
            <ModelPage
              locals={locals}
              recommendations={recommendations}
              choice={choice}
              onChoose={setPicked}
            />
          ) : null}
          {page === "shortcut" ? <ShortcutPage platform={platform} /> : null}
          {page === "memory" ? <MemoryPage /> : null}
          {page === "source" ? <SourcePage source={source} setSource={setSource} /> : null}
          {page === "done" && download ? <DownloadLine state={download} /> : null}
        </div>
      </div>
      <div className="setup-actions">
        {offersBack(index) ? (
          <button type="button" className="btn" onClick={back}>
            Назад
          </button>
        ) : null}
        <span className="setup-spacer" />
        {offersSkip(page) ? (
          <button type="button" className="btn" onClick={next}>
            Пропустить
          </button>
        ) : null}
        <button type="button" className="btn primary" onClick={primary}>
          {app.t(label.text, label.values)}
        </button>
      </div>
    </div>
  );
}

function DownloadLine({ state }: { state: DownloadState }) {
  const app = useSettings();
  const line = downloadLine(state);
  return (
    <div className={state.phase === "failed" ? "setup-download failed" : "setup-download"} role="status">
      <div className="setup-download-text" data-no-translate>
        {app.t(line.text, line.values)}
      </div>
      {state.phase === "downloading" || state.phase === "done" ? (
        <div className="setup-download-bar">
          <span style={{ width: `${progressWidth(state)}%` }} />
        </div>
      ) : null}
    </div>
  );
}
