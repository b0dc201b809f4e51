import { createRoot } from "react-dom/client";
import { host } from "./platform/host";
import { detectPlatform } from "./platform/environment";
import { installBridge, member, memberByName, errorText, type MemberName } from "./bridge/bridge";
import { setDeploymentProfile, validateProfile, windowMode } from "./boot/profile";
import { loadSiteOrigin } from "./boot/site";
import { installErrorHandlers } from "./boot/errorReport";
import { NoticeProvider } from "./context/NoticeContext";
import { Notices } from "./ui/Notices";
import { MainApp, prefetchFirstScreen } from "./ui/App";
import { BootSkeleton, lazyView } from "./ui/lazyView";
import "./ui/styles.css";

function setPlatformAttributes(): void {
  const root = document.documentElement;
  const platform = detectPlatform();
  root.dataset.platform = platform;
  const inShell = host()?.kind === "desktop";
  if (inShell && platform === "macos") root.dataset.nativeTitlebar = "";
  if (inShell && (platform === "windows" || platform === "linux")) {
    root.dataset.windowControls = "true";
    installWindowDrag();
  }
}

const NOT_A_HANDLE = "button, a, input, textarea, select, label, [role=button], [contenteditable], [data-no-drag]";

// A frameless window moves by its drag regions: the window manager takes over once the pointer
// moves with the button held, so a plain click and a double-click still reach the page.
function installWindowDrag(): void {
  const onHandle = (target: EventTarget | null) =>
    target instanceof Element && !!target.closest("[data-drag-region]") && !target.closest(NOT_A_HANDLE);
  // a drag the core cannot start leaves the window where it is, as a missed drag would
  const call = (name: MemberName) => Promise.resolve(memberByName(name)?.()).catch(() => undefined);
  let pressed: { x: number; y: number } | null = null;
  document.addEventListener("mousedown", (e) => {
    pressed = e.button === 0 && onHandle(e.target) ? { x: e.screenX, y: e.screenY } : null;
  });
  document.addEventListener("mousemove", (e) => {
    if (!pressed) return;
    if ((e.buttons & 1) === 0) {
      pressed = null;
      return;
    }
    if (Math.abs(e.screenX - pressed.x) + Math.abs(e.screenY - pressed.y) < 4) return;
    pressed = null;
    void call("startDragging");
  });
  document.addEventListener("mouseup", () => (pressed = null));
  document.addEventListener("dblclick", (e) => {
    if (e.button === 0 && onHandle(e.target)) void call("toggleMaximize");
  });
}

// the other windows' pages are loaded only by those windows
const About = lazyView("about", () => import("./ui/About").then((m) => m.About));
const DesignEditor = lazyView("design-editor", () => import("./ui/DesignEditor").then((m) => m.DesignEditor));

async function start(): Promise<void> {
  installBridge(host());
  installErrorHandlers();
  setPlatformAttributes();
  history.scrollRestoration = "manual";
  const mode = windowMode(window.location.search);
  const root = createRoot(document.getElementById("root") as HTMLElement);
  try {
    const bootstrap = member("deploymentBootstrap");
    const site = mode.kind === "design" ? Promise.resolve() : loadSiteOrigin();
    if (mode.kind === "main") prefetchFirstScreen();
    if (mode.kind !== "about" && bootstrap) {
      root.render(<BootSkeleton />);
      setDeploymentProfile(validateProfile(await bootstrap()));
    }
    await site;
    if (mode.kind === "about")
      root.render(
        <NoticeProvider>
          <About />
          <Notices />
        </NoticeProvider>,
      );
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
