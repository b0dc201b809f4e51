// A remote server's sign-in from its card: the core runs it, the card connects again afterwards.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { installBridge } from "../../bridge/bridge";
import { setHostForTests, type Host } from "../../platform/host";
import type { ConnectionStatus } from "../../tools/plugins/pluginConnections";
import { SIGN_IN_NEEDED } from "../../tools/plugins/oauthSignIn";
import { needsSignIn, SignIn } from "./SignIn";

let root: Root | null = null;
let container: HTMLElement;

async function mount(signIn: () => Promise<unknown>) {
  const calls: [string, unknown][] = [];
  const connects: number[] = [];
  const host: Host = {
    kind: "desktop",
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      return cmd === "mcp_oauth_sign_in" ? signIn() : null;
    },
    listen: async () => async () => undefined,
  };
  setHostForTests(host);
  // the bridge is installed once per window: each test brings its own host
  delete (window as { velquinDesktop?: unknown }).velquinDesktop;
  installBridge(host);
  container = document.createElement("div");
  document.body.append(container);
  await act(async () => {
    root = createRoot(container);
    root.render(<SignIn url="https://mcp.example.com/mcp" connect={async () => (connects.push(1), "Подключён: 3 инструментов.")} />);
  });
  return { calls, connects };
}

const button = (text: string) => [...container.querySelectorAll("button")].find((b) => b.textContent === text);
const settle = () => act(() => new Promise((r) => setTimeout(r, 10)));

afterEach(() => {
  act(() => root?.unmount());
  root = null;
  container.remove();
});

describe("signing in to a server from its card", () => {
  it("signs in through the core, offers to cancel while the browser is open, then connects again", async () => {
    let finish: (v: unknown) => void = () => {};
    const { calls, connects } = await mount(() => new Promise((r) => (finish = r)));
    await act(async () => button("Войти")!.click());
    expect(calls.filter(([c]) => c === "mcp_oauth_sign_in").map(([, a]) => a)).toEqual([{ url: "https://mcp.example.com/mcp" }]);
    await act(async () => button("Отмена")!.click());
    expect(calls.map(([c]) => c)).toContain("mcp_oauth_cancel");
    expect(connects).toEqual([]);
    await act(async () => finish({ signedIn: true }));
    await settle();
    expect(connects).toEqual([1]);
    expect(container.textContent).toContain("Подключён: 3 инструментов.");
  });

  it("shows the core's reason when the sign-in fails, and does not connect", async () => {
    const { connects } = await mount(() => Promise.reject("MCP OAuth: вход отменён"));
    await act(async () => button("Войти")!.click());
    await settle();
    expect(connects).toEqual([]);
    expect(container.querySelector('[role="alert"]')?.textContent).toContain("вход отменён");
    expect(button("Войти")).toBeTruthy();
  });

  it.each([
    ["a failed connection that asks for it", { status: "error", message: "Ошибка: " + SIGN_IN_NEEDED } as ConnectionStatus, null, true],
    ["the last action's error that asks for it", undefined, SIGN_IN_NEEDED, true],
    ["another failure", { status: "error", message: "connection refused" } as ConnectionStatus, "connection refused", false],
    ["a running server", { status: "running", diagnostics: [], oauth: false } as ConnectionStatus, null, false],
  ])("is offered for %s: %s", (_case, status, error, offered) => {
    expect(needsSignIn(status, error)).toBe(offered);
  });
});
