// Run inside the main view by desktop_panel_tabs.sh (VELQUIN_TEST_SCRIPT) on each load of the page,
// with @SITE@ (a folder with a page of a long title) filled in. The first load leaves a signed-in
// user and reloads; the second opens the page in a browser tab of the side panel and the files tab
// beside it, then asks for real presses low on the tab that is not selected, one each way.
(async () => {
  const { say, until } = vq;
  if (vq.firstLoad()) {
    vq.seedSignedIn();
    location.reload();
    return;
  }
  const fail = vq.failStage;
  const tab = (kind) => document.querySelector(`[data-testid=side-panel] [data-testid=tab-${kind}]`);
  // a point two pixels above the tab's lower edge, halfway along it
  const low = (el) => {
    const r = el.getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.bottom - 2)];
  };
  try {
    await until(() => window.velquinDesktop && document.querySelector("[data-testid=composer-input]"));
    const url = await window.__velquinHost.invoke("browser_local_url", { path: "@SITE@/" });
    for (let i = 0; i < 10 && !tab("browser"); i++) {
      window.dispatchEvent(new CustomEvent("velquin:workbench-open", { detail: { kind: "browser", url } }));
      await until(() => tab("browser"), 30);
    }
    if (!tab("browser")) return fail("the browser tab did not open", document.body.innerText.slice(0, 300));
    if (!(await until(() => tab("browser").textContent.includes("Очень длинный"), 300)))
      return fail("the tab never took the page's title", tab("browser").textContent);
    document.querySelector("[data-testid=open-files]").click();
    if (!(await until(() => tab("files")?.getAttribute("aria-selected") === "true", 100))) return fail("the files tab did not open", {});
    const width = tab("browser").getBoundingClientRect().width;
    if (width > 240) return fail("the page's title made its tab wide", { width });
    say("act", 1, "click", ...low(tab("browser")));

    if (!(await until(() => tab("browser").getAttribute("aria-selected") === "true", 50)))
      return fail("a press on the lower half of the browser tab did not select it", { at: low(tab("browser")), hit: document.elementFromPoint(...low(tab("browser")))?.outerHTML.slice(0, 120) });
    say("act", 2, "click", ...low(tab("files")));

    if (!(await until(() => tab("files").getAttribute("aria-selected") === "true", 50)))
      return fail("a press on the lower half of the files tab did not select it", { at: low(tab("files")) });
    say("act", 3, "end");
  } catch (error) {
    fail("exception", String(error && error.stack ? error.stack : error));
  }
})();
