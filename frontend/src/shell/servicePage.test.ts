import { afterEach, describe, expect, it } from "vitest";
import { serviceNavigation, siteChromeScript } from "./servicePage";

describe("a request to show a page in the service view", () => {
  it.each([
    ["the account page", { service: "id", url: "https://velquin.app/account/security" }, { service: "id", url: "https://velquin.app/account/security" }],
    ["a test server's page, trimmed", { service: "messenger", url: " http://127.0.0.1:5000/messenger/#/chat " }, { service: "messenger", url: "http://127.0.0.1:5000/messenger/#/chat" }],
    ["a service that is a view", { service: "notes", url: "https://velquin.app/notes" }, null],
    ["a service marked soon", { service: "worker", url: "https://velquin.app/worker" }, null],
    ["an unknown service", { service: "mail", url: "https://velquin.app/" }, null],
    ["a script address", { service: "id", url: "javascript:alert(1)" }, null],
    ["a file", { service: "id", url: "file:///etc/passwd" }, null],
    ["no address", { service: "id" }, null],
    ["a relative address", { service: "id", url: "/account" }, null],
    ["no detail", null, null],
  ])("%s", (_name, detail, expected) => {
    expect(serviceNavigation(detail)).toEqual(expected);
  });
});

describe("the site chrome script", () => {
  afterEach(() => {
    document.head.querySelectorAll("[data-velquin-site-chrome]").forEach((s) => s.remove());
    document.body.innerHTML = "";
  });

  it.each([
    ["hides the site's own navigation on the site", () => location.origin, "none"],
    ["leaves another site's page as it is", () => "https://velquin.app", "block"],
  ])("%s", (_name, origin, display) => {
    document.body.innerHTML = '<nav class="site-nav">menu</nav><aside class="site-sidebar">side</aside><main>page</main>';
    new Function(siteChromeScript(origin(), ["nav.site-nav", "aside.site-sidebar"]))();
    for (const selector of ["nav", "aside"]) {
      expect(getComputedStyle(document.querySelector(selector) as Element).display).toBe(display);
    }
    expect(getComputedStyle(document.querySelector("main") as Element).display).toBe("block");
  });
});
