import { Component, type ErrorInfo, type ReactNode } from "react";
import { AppProvider, useAuth } from "../context/AppContext";
import { reportError } from "../boot/errorReport";
import { Welcome, OnboardingStep } from "./Onboarding";
import { Workspace } from "./Workspace";
import { SidebarSlotProvider } from "./sidebarSlot";
import { StepTitlebar } from "./WindowControls";
import { Notices } from "./Notices";
import { DesktopEffects } from "../effects/DesktopEffects";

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
