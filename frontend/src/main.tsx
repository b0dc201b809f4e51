import { createRoot } from "react-dom/client";
import { host } from "./platform/host";
import { detectPlatform } from "./platform/environment";
import { installBridge, member, errorText } from "./bridge/bridge";
import { setDeploymentProfile, validateProfile, windowMode } from "./boot/profile";
import { installErrorHandlers } from "./boot/errorReport";
import { About } from "./ui/About";
import { DesignEditor } from "./ui/DesignEditor";
import { MainApp } from "./ui/App";
import "./ui/styles.css";

function setPlatformAttributes(): void {
  const root = document.documentElement;
  const platform = detectPlatform();
  root.dataset.platform = platform;
  const inShell = host()?.kind === "desktop";
  if (inShell && platform === "macos") root.dataset.nativeTitlebar = "";
  if (inShell && platform === "windows") root.dataset.windowControls = "true";
}

function Loading() {
  return (
    <div className="boot-loading" role="status" aria-label="Подготовка Velquin…">
      <div className="skeleton" />
      <div className="skeleton" />
      <div className="skeleton" />
    </div>
  );
}

async function start(): Promise<void> {
  installBridge(host());
  installErrorHandlers();
  setPlatformAttributes();
  history.scrollRestoration = "manual";
  const mode = windowMode(window.location.search);
  const root = createRoot(document.getElementById("root") as HTMLElement);
  try {
    const bootstrap = member("deploymentBootstrap");
    if (mode.kind !== "about" && bootstrap) {
      root.render(<Loading />);
      setDeploymentProfile(validateProfile(await bootstrap()));
    }
    if (mode.kind === "about") root.render(<About />);
    else if (mode.kind === "design") root.render(<DesignEditor url={mode.url} />);
    else root.render(<MainApp />);
  } catch (error) {
    root.render(
      <div className="boot-failure" role="alert">
        Velquin не удалось запустить: {errorText(error)}
      </div>,
    );
  }
}

void start();
