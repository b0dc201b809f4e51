import { afterEach, describe, expect, it, vi } from "vitest";
import { createNotifications, type NotificationPort } from "./notifications";
import { setHostForTests, type Host } from "../platform/host";
import { invokePlugin, windowFocused } from "../platform/shellServices";
import { desktopUpdaterPort } from "../shell/desktopUpdater";

type Answers = Record<string, unknown | (() => unknown)>;

function port(answers: Answers, over: Partial<NotificationPort> = {}) {
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  const answer = async (name: string, args?: Record<string, unknown>) => {
    calls.push([name, args]);
    const a = answers[name];
    if (a === undefined) throw new Error(`unexpected ${name}`);
    return typeof a === "function" ? (a as () => unknown)() : a;
  };
  const p: NotificationPort = {
    macos: false,
    available: true,
    plugin: (command, args) => answer(`plugin:${command}`, args),
    command: (cmd, args) => answer(cmd, args),
    focused: async () => false,
    newId: () => "n-1",
    ...over,
  };
  return { port: p, calls };
}

const refuse = () => Promise.reject("no notification service");

describe("notification permission", () => {
  it.each<[string, boolean, Answers, string, string]>([
    ["a server that answers", false, { "plugin:is_permission_granted": true }, "granted", "granted"],
    ["no permission yet, then granted", false, { "plugin:is_permission_granted": false, "plugin:request_permission": "granted" }, "denied", "granted"],
    ["no permission and refused", false, { "plugin:is_permission_granted": false, "plugin:request_permission": "denied" }, "denied", "denied"],
    ["a shell that cannot answer", false, { "plugin:is_permission_granted": refuse }, "unavailable", "unavailable"],
    ["macOS allowed", true, { response_notification_permission: "granted" }, "granted", "granted"],
    ["macOS refused", true, { response_notification_permission: "denied" }, "denied", "denied"],
    ["macOS failing", true, { response_notification_permission: refuse }, "unavailable", "unavailable"],
  ])("%s", async (_name, macos, answers, status, requested) => {
    const { port: p, calls } = port(answers, { macos });
    const n = createNotifications(p);
    expect(await n.status()).toBe(status);
    expect(await n.requestPermission()).toBe(requested);
    if (macos) {
      expect(calls.map(([, a]) => a)).toEqual([{ request: false }, { request: true }]);
    }
  });

  it("asks nothing outside the application", async () => {
    const { port: p, calls } = port({}, { available: false });
    const n = createNotifications(p);
    expect(await n.status()).toBe("unavailable");
    expect(await n.requestPermissionOnce()).toBe("unavailable");
    await expect(n.send({ title: "x" })).rejects.toThrow("Уведомления недоступны");
    expect(calls).toEqual([]);
  });

  it("asks for permission once, however often the shell wants it", async () => {
    const { port: p, calls } = port({ "plugin:is_permission_granted": false, "plugin:request_permission": "granted" });
    const n = createNotifications(p);
    const answers = await Promise.all([n.requestPermissionOnce(), n.requestPermissionOnce()]);
    expect(await n.requestPermissionOnce()).toBe("granted");
    expect(answers).toEqual(["granted", "granted"]);
    expect(calls.filter(([c]) => c === "plugin:request_permission")).toHaveLength(1);
  });
});

describe("sending", () => {
  it.each<[string, boolean, { title: string; body?: string }, [string, unknown]]>([
    ["with the sound resource", false, { title: "Ответ готов", body: "Чат «План»" }, ["plugin:notify", { options: { title: "Ответ готов", body: "Чат «План»", sound: "Notification.wav" } }]],
    ["without a body", false, { title: "Ответ готов" }, ["plugin:notify", { options: { title: "Ответ готов", sound: "Notification.wav" } }]],
    ["through the core on macOS", true, { title: "Ответ готов", body: "b" }, ["send_response_notification", { title: "Ответ готов", body: "b", id: "n-1" }]],
  ])("%s", async (_name, macos, content, expected) => {
    const { port: p, calls } = port({ "plugin:notify": null, send_response_notification: null }, { macos });
    await createNotifications(p).send(content);
    expect(calls).toEqual([expected]);
  });

  it("passes the shell's refusal on", async () => {
    const { port: p } = port({ "plugin:notify": () => Promise.reject("Не удалось показать уведомление: нет сервера") });
    await expect(createNotifications(p).send({ title: "t" })).rejects.toBe("Не удалось показать уведомление: нет сервера");
  });

  it.each<[string, boolean, boolean, "answer" | "error" | "permission", boolean]>([
    ["a finished answer while away", true, false, "answer", true],
    ["a finished answer while focused", true, true, "answer", false],
    ["a permission request while focused", true, true, "permission", false],
    ["an error while focused", true, true, "error", true],
    ["an error with the setting off", false, false, "error", false],
  ])("notifies: %s", async (_name, enabled, focused, kind, shown) => {
    const { port: p, calls } = port({ "plugin:notify": null }, { focused: async () => focused });
    expect(await createNotifications(p).sendWhenAway(enabled, { title: "t" }, kind)).toBe(shown);
    expect(calls.length).toBe(shown ? 1 : 0);
  });
});

describe("shell services over the host", () => {
  afterEach(() => setHostForTests(undefined as unknown as null));

  function fakeHost(answer: (cmd: string, args: unknown) => unknown): Host & { calls: Array<[string, unknown]> } {
    const calls: Array<[string, unknown]> = [];
    return {
      kind: "browser",
      calls,
      invoke: vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
        calls.push([cmd, args]);
        return answer(cmd, args);
      }),
      listen: vi.fn(async () => async () => undefined),
    };
  }

  it("names plugin commands the shell's way and refuses without a host", async () => {
    const h = fakeHost(() => true);
    setHostForTests(h);
    expect(await invokePlugin("notification", "is_permission_granted")).toBe(true);
    expect(h.calls).toEqual([["plugin:notification|is_permission_granted", {}]]);
    setHostForTests(null);
    await expect(invokePlugin("notification", "notify")).rejects.toThrow("Доступно в приложении Velquin Desktop");
  });

  it.each<[string, () => unknown, boolean, boolean]>([
    ["the desktop host's answer", () => false, true, false],
    ["the page's focus when the browser host has no window", () => Promise.reject("no native window in the browser host"), true, true],
    ["the page's focus when the answer is not a flag", () => null, false, false],
  ])("window focus: %s", async (_name, answer, pageFocus, expected) => {
    setHostForTests(fakeHost(answer));
    const spy = vi.spyOn(document, "hasFocus").mockReturnValue(pageFocus);
    expect(await windowFocused()).toBe(expected);
    spy.mockRestore();
  });

  it("listens to a fresh progress event before the download starts and stops listening after it", async () => {
    const order: string[] = [];
    const handlers = new Map<string, (e: { event: string; payload: unknown }) => void>();
    const progress: unknown[] = [];
    const h: Host = {
      kind: "desktop",
      async listen(event, handler) {
        order.push(`listen ${event}`);
        handlers.set(event, handler);
        return async () => void order.push(`unlisten ${event}`);
      },
      async invoke(cmd, args) {
        const event = String((args as { progressEvent?: unknown }).progressEvent);
        order.push(`${cmd} ${event}`);
        handlers.get(event)?.({ event, payload: { event: "Finished", data: {} } });
        return null;
      },
    };
    setHostForTests(h);
    await desktopUpdaterPort.downloadAndInstall((p) => progress.push(p));
    const [listen, invoke, unlisten] = order;
    const name = listen.slice("listen ".length);
    expect(name).toMatch(/^updater:\/\/progress\/[A-Za-z0-9-]{1,64}$/);
    expect([invoke, unlisten]).toEqual([`plugin:updater|download_and_install ${name}`, `unlisten ${name}`]);
    expect(progress).toEqual([{ event: "Finished", data: {} }]);
  });
});
