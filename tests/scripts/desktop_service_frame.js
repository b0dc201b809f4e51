// Run inside the main view by desktop_service_frame.sh (VELQUIN_TEST_SCRIPT) on each load of the
// page, with @SITE@ (the site stand-in, which the program takes as the maker's site) filled in.
// The first load leaves a signed-in user and reloads; the second asks for the account page of the
// site in the service view, as the app's own modules do, and goes through stages. Each stage ends
// with "VQTEST act N WHAT" after its "VQTEST look N NAME X Y blue|red|other" lines (points in the
// page's own pixels and the colour the screen must show there); the shell script checks the looks
// on the screen, then does WHAT ("click X Y" or "end"), whose effect the page waits for. Other
// lines: "VQTEST ok NAME", "VQTEST FAIL NAME DETAIL".
(async () => {
  const { say, check, until } = vq;
  if (vq.firstLoad()) {
    vq.seedSignedIn();
    location.reload();
    return;
  }
  const site = "@SITE@";
  const other = site.replace("127.0.0.1", "localhost");
  const fail = vq.failStage;
  const shown = () => document.body.innerText.slice(0, 300);
  const rect = (el) => el.getBoundingClientRect();
  const centre = (r) => [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
  const look = (stage, name, [x, y], want) => say("look", stage, name, x, y, want);
  const itemNamed = (text) => [...document.querySelectorAll("[role=menuitem]")].find((b) => b.textContent.trim() === text);
  try {
    await until(() => window.velquinDesktop && document.querySelector('.rail [data-service="inbox"]'));
    // What the page last asked of the core for the service's child view, once the core answered.
    let asked = 0;
    let answered = null;
    const setBounds = window.velquinDesktop.browserSetBounds;
    window.velquinDesktop.browserSetBounds = (id, bounds, visible) => {
      asked += 1;
      return setBounds(id, bounds, visible).then((value) => {
        asked -= 1;
        if (id === "svc-id") answered = { bounds, visible };
        return value;
      });
    };
    // What the child view's page tells the window: its loads and its title.
    const events = [];
    await window.__velquinHost.listen("browser-event", (e) => e.payload?.id === "svc-id" && events.push(e.payload));
    const probe = (path) => {
      for (const e of events.slice().reverse()) {
        if (typeof e.title !== "string" || !e.title.startsWith("Site ")) continue;
        const found = JSON.parse(e.title.slice(5));
        if (found.path === path) return found;
      }
      return null;
    };
    const pane = () => document.querySelector("[data-testid=service-pane]");
    const same = (a, b) => ["x", "y", "width", "height"].every((k) => Math.abs(a[k] - b[k]) < 0.5);
    const placed = () => {
      if (asked || !answered || !answered.visible || !pane()) return false;
      const r = rect(pane());
      return same(answered.bounds, { x: r.left, y: r.top, width: r.width, height: r.height });
    };
    const stepped = () => !asked && answered && !answered.visible;
    const navigate = (url) =>
      window.dispatchEvent(new CustomEvent("velquin:service-navigate", { detail: { service: "id", url } }));

    // From the chat, the account page of the site is asked for: again until the shell, which may
    // still be starting, has heard it.
    for (let i = 0; i < 10 && !pane(); i++) {
      navigate(`${site}/account`);
      await until(pane, 30);
    }
    if (!pane()) return fail("the service view did not open", shown());
    if (!(await until(placed, 600))) return fail("the site's page was not placed in the view", { answered, pane: rect(pane()) });
    const page = await until(() => probe("/account"), 600);
    if (!page) return fail("the page's title never reached the window", events);
    check(
      "the page's load reached the window, started and finished",
      events.some((e) => e.loading === true && e.url === `${site}/account`) &&
        events.some((e) => e.loading === false && e.url === `${site}/account`),
      events,
    );
    check("the top bar names the service", document.querySelector("[data-testid=view-title]")?.textContent === "ID", shown());
    check("the view no longer shows the page loading", !!(await until(() => !document.querySelector("[data-testid=service-loading]"), 100)), shown());
    check("the site's own navigation is hidden on its page", page.chromeShown === 0, page);
    check("the site's page reaches no bridge", page.bridge === false && page.answer === null, page);
    const stored = JSON.parse(localStorage.getItem("velquin-desktop.work-shell.v1") || "{}");
    check("the page is remembered for the service", stored.urls?.id === `${site}/account`, stored);
    const before = answered.bounds;
    const p = rect(pane());
    const toolbar = rect(document.querySelector(".service-toolbar"));
    look(1, "the_page's_content", centre(p), "blue");
    look(1, "where_the_site's_header_was", [Math.round(p.left + p.width / 2), Math.round(p.top + 20)], "blue");
    look(1, "where_the_site's_sidebar_was", [Math.round(p.left + 40), Math.round(p.top + p.height / 2)], "blue");
    look(1, "the_view's_toolbar", [Math.round(toolbar.right - 8), Math.round(toolbar.top + toolbar.height / 2)], "other");
    look(1, "just_above_the_page", [Math.round(p.left + p.width / 2), Math.round(p.top - 3)], "other");
    // a real press on the avatar opens the profile menu
    say("act", 1, "click", ...centre(rect(document.querySelector(".avatar"))));

    const whatsNew = await until(() => itemNamed("Что нового"), 300);
    if (!whatsNew) return fail("a press on the avatar did not open the profile menu", shown());
    say("act", 2, "click", ...centre(rect(whatsNew)));

    // The release notes, a dialog over the page: the page steps aside while it is open.
    const dialog = await until(() => document.querySelector('[role=dialog][aria-label="Что нового"]'), 300);
    if (!dialog) return fail("a press on «Что нового» did not open the release notes", shown());
    if (!(await until(stepped, 600))) return fail("the site's page did not step aside for the dialog", { answered });
    const d = rect(dialog);
    const beside = [Math.round(p.left + 40), Math.round(p.top + 40)];
    if (beside[0] >= d.left && beside[1] >= d.top) return fail("no place of the page lies beside the dialog", { d, p });
    look(3, "the_page_under_the_dialog", beside, "other");
    const close = [...dialog.querySelectorAll("button")].find((b) => b.textContent.trim() === "Закрыть");
    look(3, "the_dialog's_button", centre(rect(close)), "other");
    say("act", 3, "click", ...centre(rect(close)));

    if (!(await until(() => !document.querySelector('[role=dialog][aria-label="Что нового"]'), 300)))
      return fail("a press on «Закрыть» did not close the dialog", shown());
    if (!(await until(placed, 600))) return fail("the site's page did not come back", { answered });
    check("the page comes back at the same place", same(answered.bounds, before), { before, after: answered.bounds });
    look(4, "the_page_back", centre(rect(pane())), "blue");
    look(4, "the_site's_header_still_hidden", [Math.round(p.left + p.width / 2), Math.round(p.top + 20)], "blue");
    // a real press on the chat in the rail leaves the service view
    say("act", 4, "click", ...centre(rect(document.querySelector('.rail [data-service="quorvanta"]'))));

    if (!(await until(() => !pane() && document.querySelector("[data-testid=composer-input]"), 300)))
      return fail("a press on the chat in the rail did not leave the service view", shown());
    if (!(await until(stepped, 600))) return fail("the site's page stayed over the chat", { answered });
    look(5, "the_chat_where_the_page_was", centre(p), "other");
    // a real press on the top bar's title, which the page waits for before it changes the screen
    const pressed = new Promise((resolve) => addEventListener("mousedown", resolve, { once: true, capture: true }));
    say("act", 5, "click", ...centre(rect(document.querySelector("[data-testid=view-title]"))));
    await pressed;

    // Another site's page asked for from the chat: the view comes back, its page keeps its own
    // navigation.
    navigate(`${other}/messenger/`);
    if (!(await until(placed, 600))) return fail("the service view did not come back for the other site", { answered, shown: shown() });
    check("the view comes back at the same place", same(answered.bounds, before), { before, after: answered.bounds });
    const foreign = await until(() => probe("/messenger/"), 600);
    if (!foreign) return fail("the other site's page did not load in the view", events);
    check("another site's page keeps its own navigation", foreign.chromeShown === 3, foreign);
    check("another site's page reaches no bridge", foreign.bridge === false && foreign.answer === null, foreign);
    look(6, "the_other_site's_header", [Math.round(p.left + p.width / 2), Math.round(p.top + 20)], "red");
    look(6, "the_other_site's_content", [Math.round(p.left + p.width / 2 + 100), Math.round(p.top + p.height / 2)], "blue");
    // a real press on the toolbar's back goes back to the site's own page
    const seen = events.length;
    const back = [...document.querySelectorAll(".service-toolbar button")].find((b) => b.textContent.trim() === "←");
    say("act", 6, "click", ...centre(rect(back)));

    const again = await until(() => events.slice(seen).some((e) => e.loading === false && e.url === `${site}/account`), 600);
    if (!again) return fail("a press on the toolbar's back did not go back to the site's page", events.slice(seen));
    look(7, "the_site's_header_hidden_again", [Math.round(p.left + p.width / 2), Math.round(p.top + 20)], "blue");
    say("act", 7, "end");
  } catch (error) {
    fail("exception", String(error && error.stack ? error.stack : error));
  }
})();
