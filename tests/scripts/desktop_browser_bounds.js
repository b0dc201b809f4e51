// Run inside the main view by desktop_browser_bounds.sh (VELQUIN_TEST_SCRIPT) on each load of the
// page, with @SITE@ (a folder with a blue page) filled in. The first load leaves a signed-in user
// and reloads; the second opens the page in a browser tab of the side panel and the bottom panel
// below it, then goes through stages. Each stage ends with "VQTEST act N WHAT" after its
// "VQTEST look N NAME X Y blue|other" lines (points in the page's own pixels and the colour the
// screen must show there); the script checks the looks on the screen, then does WHAT ("resize W H",
// "click X Y" or "end"), whose effect the page waits for. Other lines: "VQTEST FAIL NAME DETAIL".
(async () => {
  const { say, pause, until } = vq;
  if (vq.firstLoad()) {
    vq.seedSignedIn();
    location.reload();
    return;
  }
  const fail = vq.failStage;
  const rect = (el) => el.getBoundingClientRect();
  const centre = (r) => [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
  const look = (stage, name, [x, y], want) => say("look", stage, name, x, y, want);
  try {
    // What the page last asked of the core for the tab's view, once the core answered.
    let asked = 0;
    let answered = null;
    // every call of the tab's view with its answer, for the failure's detail
    const told = [];
    await until(() => window.velquinDesktop && document.querySelector("[data-testid=composer-input]"));
    const setBounds = window.velquinDesktop.browserSetBounds;
    window.velquinDesktop.browserSetBounds = (id, bounds, visible) => {
      asked += 1;
      const call = { height: bounds.height, visible };
      if (id.startsWith("browser-")) told.push(call);
      return setBounds(id, bounds, visible).then(
        (value) => {
          asked -= 1;
          call.answer = value;
          if (id.startsWith("browser-")) answered = { bounds, visible };
          return value;
        },
        (error) => {
          asked -= 1;
          call.error = String(error);
          throw error;
        },
      );
    };
    const open = window.velquinDesktop.browserOpen;
    window.velquinDesktop.browserOpen = (id, url, bounds, ...rest) => {
      const call = { open: true, height: bounds.height };
      told.push(call);
      return open(id, url, bounds, ...rest).then(
        (value) => ((call.answer = value), value),
        (error) => {
          call.error = String(error);
          throw error;
        },
      );
    };
    const view = () => document.querySelector("[data-testid=browser-view]");
    const same = (a, b) => ["x", "y", "width", "height"].every((k) => Math.abs(a[k] - b[k]) < 0.5);
    const placed = () => {
      if (asked || !answered || !answered.visible) return false;
      const r = rect(view());
      return same(answered.bounds, { x: r.left, y: r.top, width: r.width, height: r.height });
    };
    const stepped = () => !asked && answered && !answered.visible;

    const url = await window.__velquinHost.invoke("browser_local_url", { path: "@SITE@/" });
    // asked again until the panel, which may still be starting, has heard it
    for (let i = 0; i < 10 && !view(); i++) {
      window.dispatchEvent(new CustomEvent("velquin:workbench-open", { detail: { kind: "browser", url } }));
      await until(view, 30);
    }
    if (!view()) return fail("the browser tab did not open", document.body.innerText.slice(0, 300));
    document.querySelector("[data-testid=toggle-bottom]").click();
    const bottom = await until(() => document.querySelector("[data-testid=bottom-panel] .tab-strip"));
    if (!bottom) return fail("the bottom panel did not open", document.body.innerText.slice(0, 300));
    if (!(await until(placed, 600))) return fail("the tab's page was not placed", { asked, answered, told, view: rect(view()) });
    const toggles = () => document.querySelector(".workbench-toggles button");
    look(1, "the_page_in_its_tab", centre(rect(view())), "blue");
    look(1, "the_panel_bar", centre(rect(toggles())), "other");
    look(1, "the_bottom_panel's_tabs", centre(rect(bottom)), "other");
    say("act", 1, "resize", 1000, 700);

    if (!(await until(() => innerWidth === 1000 && innerHeight === 700, 600))) return fail("the window was not resized", [innerWidth, innerHeight]);
    if (!(await until(placed, 600))) return fail("the tab's page did not follow the resize", { asked, answered, told, view: rect(view()) });
    const page = rect(view());
    look(2, "the_page_after_the_resize", centre(page), "blue");
    look(2, "the_panel_bar_after_the_resize", centre(rect(toggles())), "other");
    look(2, "just_below_the_page", [Math.round(page.left + page.width / 2), Math.round(page.bottom + 4)], "other");
    // a real press on the bottom panel's "+" opens its menu
    const add = document.querySelector("[data-testid=bottom-add]");
    say("act", 2, "click", ...centre(rect(add)));

    // With no room below, the menu opens upwards, over the page: the page steps aside.
    const menu = await until(() => document.querySelector("[data-testid=bottom-panel] [role=menu]"), 600);
    if (!menu) return fail("a press on the bottom panel's + did not open its menu", document.body.innerText.slice(0, 300));
    const list = rect(menu);
    if (!(list.top < page.bottom && list.bottom > page.top && list.left < page.right && list.right > page.left))
      return fail("the bottom panel's menu does not open over the page in this window", { list, page });
    if (!(await until(stepped, 600))) return fail("the tab's page did not step aside for the menu", { answered });
    const item = centre(rect(menu.querySelector("[role=menuitem]")));
    const hit = document.elementFromPoint(...item);
    if (!hit || !menu.contains(hit)) return fail("the bottom panel's menu is cut off", { item, hit: hit?.outerHTML.slice(0, 120) });
    look(3, "the_menu_over_the_page", item, "other");
    const beside = [Math.round(page.right - 40), Math.round(page.top + 40)];
    if (beside[0] < list.right && beside[1] > list.top) return fail("no place of the page lies beside the menu", { list, page });
    look(3, "where_the_page_was", beside, "other");
    say("act", 3, "click", ...beside);

    if (!(await until(() => !document.querySelector("[data-testid=bottom-panel] [role=menu]"), 600)))
      return fail("a press beside the menu did not reach the app", {});
    if (!(await until(placed, 600))) return fail("the tab's page did not come back", { answered });
    look(4, "the_page_back", centre(rect(view())), "blue");
    say("act", 4, "end");
  } catch (error) {
    fail("exception", String(error && error.stack ? error.stack : error));
  }
})();
