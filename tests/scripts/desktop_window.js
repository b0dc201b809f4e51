// Run inside the main view by desktop_window.sh (VELQUIN_TEST_SCRIPT). Each line it prints that
// starts with "VQTEST" is read by the script: "ok NAME", "FAIL NAME DETAIL", "keys K…" (press
// these keys now, a real user's input), and "done".
(async () => {
  const host = window.__velquinHost;
  const say = (...parts) => console.log("VQTEST " + parts.join(" "));
  const call = async (cmd, args = {}) => {
    try {
      return { value: await host.invoke(cmd, args) };
    } catch (error) {
      return { error };
    }
  };
  const value = async (cmd, args) => {
    const r = await call(cmd, args);
    if ("error" in r) throw new Error(`${cmd}: ${JSON.stringify(r.error)}`);
    return r.value;
  };
  const pause = () => new Promise((resolve) => setTimeout(resolve, 50));
  const sorted = (v) =>
    v && typeof v === "object" && !Array.isArray(v)
      ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, sorted(v[k])]))
      : v;
  const same = (a, b) => JSON.stringify(sorted(a)) === JSON.stringify(sorted(b));
  let failures = 0;
  const check = (name, ok, detail) => {
    if (!ok) failures += 1;
    say(ok ? "ok" : "FAIL", name, ok ? "" : JSON.stringify(detail));
  };
  // Waits for a query to give the wanted answer (the window manager answers in its own time, which
  // on a loaded machine can be many seconds).
  const until = async (name, cmd, args, wanted) => {
    let last;
    for (const end = Date.now() + 120000; Date.now() < end; ) {
      last = await call(cmd, args);
      if (same(last.value, wanted)) return check(name, true);
      await pause();
    }
    check(name, false, { wanted, last });
  };
  const settled = async () => {
    // The front end reports its first screen's mode once it has drawn; let that go first.
    for (let i = 0; i < 400; i++) {
      const loading = document.querySelector('[aria-label="Подготовка Velquin…"]');
      const root = document.getElementById("root");
      if (!loading && (!root || root.children.length > 0)) break;
      await pause();
    }
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    await pause();
  };
  // The test answers each request with the key F9 once it has done it.
  let answers = 0;
  document.addEventListener("keydown", (e) => { if (e.key === "F9") answers += 1; }, true);
  const request = async (...parts) => {
    const before = answers;
    say(...parts);
    for (let i = 0; i < 400 && answers === before; i++) await pause();
  };
  // Asks the test to check the X window's size (and position) as the X server has it.
  const geometry = (...numbers) => request("geometry", ...numbers);
  // Asks the test for key presses; `done`, when given, is the effect to wait for.
  const keys = async (name, list, done) => {
    await request("keys", ...list);
    if (!done) return;
    for (let i = 0; i < 200 && !done(); i++) await pause();
    check(name, done(), { keys: list });
  };

  try {
    await settled();

    check("setup answers null", same(await value("window_set_mode", { mode: "setup" }), null));
    await until("setup is 1040 x 680", "plugin:window|inner_size", {}, { width: 1040, height: 680 });
    await until("setup is centred in the work area", "plugin:window|outer_position", {}, { x: 440, y: 200 });
    await geometry(1040, 680, 440, 200);
    check("setup is fixed", (await value("plugin:window|is_resizable")) === false);
    check("setup cannot be maximised", (await value("plugin:window|is_maximizable")) === false);
    await until("the window is visible", "plugin:window|is_visible", {}, true);

    await value("window_set_mode", { mode: "Workspace" });
    await until("other modes are 500 x 620", "plugin:window|inner_size", {}, { width: 500, height: 620 });
    await until("and centred", "plugin:window|outer_position", {}, { x: 710, y: 230 });
    await geometry(500, 620, 710, 230);

    await value("window_set_mode", { mode: "workspace" });
    await until("workspace grows to 1280 x 820", "plugin:window|inner_size", {}, { width: 1280, height: 820 });
    await until("and is centred", "plugin:window|outer_position", {}, { x: 320, y: 130 });
    await geometry(1280, 820, 320, 130);
    check("workspace is resizable", (await value("plugin:window|is_resizable")) === true);
    check("workspace can be maximised", (await value("plugin:window|is_maximizable")) === true);

    check("not maximised at first", (await value("window_is_maximized")) === false);
    await value("window_toggle_maximize");
    await until("toggle maximises", "window_is_maximized", {}, true);
    await until("to the whole work area", "plugin:window|inner_size", {}, { width: 1920, height: 1080 });
    await geometry(1920, 1080, 0, 0);
    await value("window_set_mode", { mode: "workspace" });
    check("workspace keeps it maximised", (await value("window_is_maximized")) === true);
    await value("window_toggle_maximize");
    await until("toggle restores", "window_is_maximized", {}, false);
    await until("to its size", "plugin:window|inner_size", {}, { width: 1280, height: 820 });
    await geometry(1280, 820);

    // Fullscreen needs a user's gesture: a key the test presses.
    document.addEventListener("keydown", (e) => {
      if (e.key === "f") document.documentElement.requestFullscreen().catch(() => undefined);
    });
    check("not fullscreen at first", (await value("window_is_fullscreen")) === false);
    await keys("a key makes it fullscreen", ["f"]);
    await until("fullscreen", "window_is_fullscreen", {}, true);
    check("setup while fullscreen answers at once", same(await value("window_set_mode", { mode: "setup" }), null));
    await until("fullscreen is left", "window_is_fullscreen", {}, false);
    await until("then the size is applied", "plugin:window|inner_size", {}, { width: 1040, height: 680 });
    await until("and it is fixed", "plugin:window|is_resizable", {}, false);
    await geometry(1040, 680, 440, 200);

    await value("window_set_mode", { mode: "workspace" });
    await until("back to the workspace", "plugin:window|inner_size", {}, { width: 1280, height: 820 });
    await keys("fullscreen again", ["f"]);
    await until("fullscreen again", "window_is_fullscreen", {}, true);
    check("closing the main window answers null", same(await value("window_close"), null));
    await until("closing leaves fullscreen", "window_is_fullscreen", {}, false);
    await until("and hides the window", "plugin:window|is_visible", {}, false);
    await value("window_set_mode", { mode: "workspace" });
    await until("a mode shows a hidden window", "plugin:window|is_visible", {}, true);
    await until("and gives it the focus", "plugin:window|is_focused", {}, true);

    // The edit menu edits the focused field.
    const field = document.createElement("input");
    field.id = "velquin-test-field";
    document.body.appendChild(field);
    field.value = "velquin";
    field.focus();
    field.select();
    check("edit menu answers null",
          same(await value("show_edit_menu", { editable: true, labels: { cut: "Вы&резать" } }), null));
    await keys("cut from the menu empties the field", ["Down", "Down", "Down", "Return"], () => field.value === "");
    field.focus();
    check("edit menu again", same(await value("show_edit_menu", { editable: true, labels: null }), null));
    await keys("paste from the menu puts the text back", ["Down", "Down", "Down", "Down", "Down", "Return"],
               () => field.value === "velquin");
    check("a menu without editable fails", "error" in (await call("show_edit_menu", { labels: null })));

    check("dragging answers null", same(await value("window_start_dragging"), null));
    await keys("the drag ends", ["Escape"]);

    check("the icon choice answers its variant", (await value("set_dock_icon", { icon: " quorvanta\n" })) === "quorvanta");
    // as the settings view keeps a person's choice: the page applies its own setting once it runs, so
    // without it the next start's page would put the default icon back over the kept one
    const settingsKey = "velquin_desktop_settings_v1";
    const settings = JSON.parse(localStorage.getItem(settingsKey) || "{}");
    localStorage.setItem(settingsKey, JSON.stringify({ ...settings, dockIcon: "quorvanta" }));
    await request("icon-set");

    await value("window_minimize");
    await until("minimise", "plugin:window|is_minimized", {}, true);
  } catch (error) {
    check("script", false, String(error && error.stack ? error.stack : error));
  }
  say("done", failures);
})();
