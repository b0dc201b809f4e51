// Run inside the main view by desktop_browser_modal.sh (VELQUIN_TEST_SCRIPT) on each load of the
// page, with @MODELS@ (the local model stand-in) and @SITE@ (a folder with a blue page) filled in.
// The first load leaves a signed-in user with that model server and reloads. The second opens the
// page in a browser tab laid over the whole chat, has the model ask for a command, and asks for a
// real click on the approval's "Разрешить один раз" ("VQTEST click X Y"), which must answer it.
// Lines: "VQTEST ok NAME", "VQTEST FAIL NAME DETAIL", "VQTEST done".
(async () => {
  const { say, pause, until, user } = vq;
  const shown = () => JSON.stringify(document.body.innerText.slice(0, 300));
  if (vq.firstLoad()) {
    vq.seedSignedIn({}, {
      [`velquin_desktop_model_providers_v1:${user.id}`]: {
        lmstudio: { enabled: true, baseUrl: "@MODELS@" },
        ollama: { enabled: false, baseUrl: "http://127.0.0.1:9" },
      },
    });
    location.reload();
    return;
  }
  const finish = (ok, name, detail = "") => {
    say(ok ? "ok" : "FAIL", name, detail);
    say("done");
  };
  const buttonNamed = (text, within = document) => [...within.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
  try {
    const picker = await until(() => document.querySelector("[data-testid=model-picker]"));
    if (!picker) return finish(false, "the chat was not shown", shown());
    picker.click();
    const option = await until(() => [...document.querySelectorAll("[role=option]")].find((o) => /chat-local-7b/.test(o.textContent)));
    if (!option) return finish(false, "the local model was not offered", shown());
    option.click();

    // the tab's page, with the side panel laid over the whole chat
    const url = await window.__velquinHost.invoke("browser_local_url", { path: "@SITE@/" });
    const loaded = new Promise((resolve) => window.__velquinHost.listen("browser-event", (e) => e.payload?.loading === false && resolve()));
    window.dispatchEvent(new CustomEvent("velquin:workbench-open", { detail: { kind: "browser", url } }));
    const expand = await until(() => [...document.querySelectorAll("button[title=Развернуть]")][0]);
    if (!expand) return finish(false, "the side panel did not open", shown());
    expand.click();
    await Promise.race([loaded, pause(20000)]);
    // the core has the page at its place before the chat asks: then it has something to step aside from
    const body = () => document.querySelector("[data-testid=browser-view]");
    if (!(await until(() => body()?.dataset.page === "shown"))) return finish(false, "the tab's page was not shown", shown());

    const input = document.querySelector("[data-testid=composer-input]");
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(input, "run: echo modal-check");
    input.dispatchEvent(new Event("input", { bubbles: true }));
    await pause(200);
    document.querySelector("[data-testid=composer-send]").click();
    const dialog = await until(() => document.querySelector('[role=dialog][aria-label="Разрешить системную команду?"]'), 600);
    if (!dialog) return finish(false, "the approval dialog did not appear", shown());
    // a click sent before the core has put the page aside lands on the page, however long one waits
    if (!(await until(() => body().dataset.page === "aside"))) return finish(false, "the tab's page did not step aside for the dialog", shown());
    const once = buttonNamed("Разрешить один раз", dialog);
    const view = body().getBoundingClientRect();
    const r = once.getBoundingClientRect();
    const x = Math.round(r.left + r.width / 2);
    const y = Math.round(r.top + r.height / 2);
    if (!(x > view.left && x < view.right && y > view.top && y < view.bottom)) {
      return finish(false, "the dialog's button lies over the tab's page", JSON.stringify({ view, button: r }));
    }
    // what the click reached, for the report when it is not answered
    let reached = "nothing in the app's page";
    window.addEventListener("click", (e) => (reached = e.target?.outerHTML?.slice(0, 80) ?? "?"), { capture: true, once: true });
    say("click", x, y);
    const answered = await until(() => !document.querySelector('[role=dialog][aria-label="Разрешить системную команду?"]'), 100);
    finish(!!answered, "a real click on the dialog over a browser tab answers it", answered ? "" : `the click reached ${reached}`);
  } catch (error) {
    finish(false, "exception", String(error && error.stack ? error.stack : error));
  }
})();
