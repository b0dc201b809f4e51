import { Component, type ErrorInfo, type ReactNode } from "react";
import { AppProvider, useAuth } from "../context/AppContext";
import { reportError } from "../boot/errorReport";
import { Welcome, OnboardingStep } from "./Onboarding";
import { SidebarSlotProvider } from "./sidebarSlot";
import { StepTitlebar } from "./WindowControls";
import { Notices } from "./Notices";
import { DesktopEffects } from "../effects/DesktopEffects";
import { readPersistedState } from "../context/appState";
import { BootSkeleton, lazyView } from "./lazyView";

// The welcome and sign-in screens are drawn without the workspace's code, which comes on its own.
const loadWorkspace = () => import("./Workspace").then((m) => m.Workspace);
const Workspace = lazyView("workspace", loadWorkspace, <BootSkeleton />);

/** Starts fetching the workspace's code while the page still waits for the core, when it will be the first screen. */
export function prefetchFirstScreen(): void {
  if (readPersistedState().step === "workspace") void loadWorkspace().catch(() => undefined);
}

class StepBoundary extends Component<{ step: string; children: ReactNode }, { error: Error | null }> {
  state = { error: null as Error | null };
  static getDerivedStateFromError(error: Error) {
    return { error };
  }
  componentDidCatch(error: Error, info: ErrorInfo) {
    const lines = (info.componentStack ?? "").split("\n").slice(2, 5).map((l) => l.trim());
    reportError("render", `render ${this.props.step} ${lines.join(" ")}\n${error.name}: ${error.message}`);
  }
  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    return (
      <div className="crash" role="alert">
        <h2>Что-то пошло не так</h2>
        <p>{error.message}</p>
        <div className="row">
          <button className="btn primary" onClick={() => this.setState({ error: null })}>
            Продолжить
          </button>
          <button className="btn" onClick={() => window.location.reload()}>
            Перезагрузить
          </button>
        </div>
        <p className="muted">Подробности записаны в файл webview-errors.log — Настройки → Логи → «Открыть папку логов».</p>
      </div>
    );
  }
}

function Steps() {
  const app = useAuth();
  const step = app.shownStep;
  let screen: ReactNode;
  if (step === "workspace")
    screen = (
      <SidebarSlotProvider>
        <Workspace />
      </SidebarSlotProvider>
    );
  else if (step === "signin" || step === "signup" || step === "setup") screen = <OnboardingStep step={step} />;
  else screen = <Welcome />;
  return (
    <div className={app.fading ? "step fading" : "step"}>
      {step === "workspace" ? null : <StepTitlebar />}
      <StepBoundary step={step} key={step}>
        {screen}
      </StepBoundary>
    </div>
  );
}

export function MainApp() {
  return (
    <AppProvider>
      <DesktopEffects>
        <Steps />
        <Notices />
      </DesktopEffects>
    </AppProvider>
  );
}
