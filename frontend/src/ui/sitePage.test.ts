import { afterEach, describe, expect, it, vi } from "vitest";
import { openSitePage } from "./sitePage";
import { siteOrigin } from "../boot/site";

afterEach(() => {
  delete window.velquinDesktop;
  vi.restoreAllMocks();
});

describe("opening a page of the site", () => {
  it.each([
    ["opens it", async () => true, []],
    ["shows the core's refusal", async () => Promise.reject("desktop: no browser"), [["Не удалось открыть", "desktop: no browser", "error"]]],
  ])("in the application %s", async (_name, openExternal, notices) => {
    const calls: unknown[][] = [];
    const external = vi.fn(openExternal);
    window.velquinDesktop = { openExternal: external };
    openSitePage("/support", (...args) => calls.push(args));
    await new Promise((r) => setTimeout(r, 0));
    expect(external).toHaveBeenCalledWith(`${siteOrigin()}/support`);
    expect(calls).toEqual(notices);
  });

  it("outside the application opens a browser tab", () => {
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    openSitePage("/docs/", () => undefined);
    expect(open).toHaveBeenCalledWith(`${siteOrigin()}/docs/`, "_blank", "noopener");
  });
});
