// The browser sign-in of the sign-in screen, with the core's answers played by a bridge object.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { AppProvider, useAuth } from "../../context/AppContext";
import { Notices } from "../Notices";
import { SignIn } from "./SignIn";

let root: Root;
let host: HTMLDivElement;
let step = "";
const calls: string[] = [];

function Probe() {
  step = useAuth().step;
  return null;
}

function deferred() {
  let resolve!: (v: unknown) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

async function render() {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () =>
    root.render(
      <AppProvider>
        <Probe />
        <SignIn />
        <Notices />
      </AppProvider>,
    ),
  );
}

const button = (text: string) =>
  [...host.querySelectorAll("button")].find((b) => b.textContent?.trim() === text) as HTMLButtonElement | undefined;
const alertText = () => host.querySelector('[role="alert"]:not(.notice)')?.textContent ?? null;
const noticeTitles = () => [...host.querySelectorAll(".notice-title")].map((n) => n.textContent);

beforeEach(() => {
  localStorage.clear();
  calls.length = 0;
});
afterEach(async () => {
  await act(async () => root.unmount());
  host.remove();
  delete window.velquinDesktop;
});

describe("browser sign-in", () => {
  it.each([
    ["cancelled:Вход отменён", null, []],
    ["denied:access_denied", "Доступ отклонён", ["Вход отменён"]],
    ["timeout:Время авторизации истекло", "Время авторизации истекло", ["Время истекло"]],
    ["network:Нет связи с сервером", "Нет связи с сервером", ["Нет соединения"]],
    ["system:OAuth callback state mismatch", "Ответ входа не совпал с запросом. Попробуйте ещё раз.", ["Не удалось войти"]],
    ["", "Не удалось выполнить вход", ["Не удалось войти"]],
  ])("a failure %j shows %j", async (failure, shown, toasts) => {
    window.velquinDesktop = { startOAuth: async () => Promise.reject(new Error(failure)) };
    await render();
    await act(async () => button("Продолжить с Velquin ID")!.click());
    expect(alertText()).toBe(shown);
    expect(noticeTitles()).toEqual(toasts);
    expect(step).toBe("welcome");
  });

  it("waits with everything disabled but the cancel, sends the typed e-mail as hint and signs in", async () => {
    const pending = deferred();
    let payload: unknown = null;
    window.velquinDesktop = {
      startOAuth: (p: unknown) => ((payload = p), pending.promise),
    };
    await render();
    const input = host.querySelector("input")!;
    await act(async () => {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      setter.call(input, "anna@example.com");
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => button("Продолжить с Yandex ID")!.click());
    expect(payload).toEqual({ provider: "yandex", loginHint: "anna@example.com" });
    expect(button("Открываем Yandex ID")?.disabled).toBe(true);
    expect(input.disabled).toBe(true);
    expect(button("Отменить")?.disabled).toBe(false);
    await act(async () =>
      pending.resolve({ provider: "velquin", token: { access_token: "t" }, user: { id: "u-9", email: "anna@example.com" } }),
    );
    expect(step).toBe("setup");
  });

  it("ends the wait on cancel, and a sign-in that finishes afterwards is dropped", async () => {
    const pending = deferred();
    window.velquinDesktop = {
      startOAuth: () => pending.promise,
      cancelOAuth: async () => (calls.push("cancel"), false),
    };
    await render();
    await act(async () => button("Продолжить с Velquin ID")!.click());
    await act(async () => button("Отменить")!.click());
    expect(calls).toEqual(["cancel"]);
    expect(button("Продолжить с Velquin ID")?.disabled).toBe(false);
    await act(async () => pending.resolve({ token: { access_token: "t" }, user: { id: "u-9", email: "a@b.c" } }));
    expect(step).toBe("welcome");
    expect(alertText()).toBeNull();
  });

  it("fails plainly outside the desktop application", async () => {
    await render();
    await act(async () => button("Продолжить с Velquin ID")!.click());
    expect(alertText()).toBe("Авторизация доступна только в desktop-приложении");
  });
});
