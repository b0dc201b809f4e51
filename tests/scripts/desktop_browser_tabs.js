// Run inside the main view by desktop_browser_tabs.sh (VELQUIN_TEST_SCRIPT). Lines: "VQTEST ok
// NAME", "VQTEST fail NAME DETAIL", "VQTEST done".
(async () => {
  const host = window.__velquinHost;
  const say = (...parts) => console.log("VQTEST " + parts.join(" "));
  const pause = (ms = 50) => new Promise((resolve) => setTimeout(resolve, ms));
  const call = async (cmd, args = {}) => {
    try {
      return { ok: true, value: await host.invoke(cmd, args) };
    } catch (error) {
      return { ok: false, error };
    }
  };
  const check = (name, good, detail) => say(good ? "ok" : "fail", name, good ? "" : JSON.stringify(detail));
  const events = [];
  await host.listen("browser-event", (e) => events.push(e.payload));
  const waitEvent = async (pred, ms = 20000) => {
    for (let t = 0; t < ms; t += 50) {
      const hit = events.find(pred);
      if (hit) return hit;
      await pause();
    }
    return null;
  };
  try {
    for (let i = 0; i < 400 && document.readyState !== "complete"; i++) await pause();
    const local = await call("browser_local_url", { path: "@SITE@/" });
    check("local_url", local.ok && /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/index\.html$/.test(local.value), local);
    const url = local.value;

    const t0 = performance.now();
    const opened = await call("browser_open", { id: "t1", url, x: 40, y: 80, width: 600, height: 400 });
    check("open", opened.ok && opened.value === true, opened);
    const started = await waitEvent((e) => e.id === "t1" && e.loading === true);
    const finished = await waitEvent((e) => e.id === "t1" && e.loading === false && e.url === url);
    check("load_events", started && finished, events);
    say("measure open_to_loaded_ms", Math.round(performance.now() - t0));
    const titled = await waitEvent((e) => e.id === "t1" && e.title === "First page");
    check("title_event", !!titled, events);

    const text = await call("browser_read_text", { id: "t1" });
    check("read_text", text.ok && text.value.title === "First page" && text.value.text.includes("Words in the first page.") &&
      text.value.truncated === false && text.value.url === url, text);

    const evals = [
      ["'abc'", "abc"],
      ["40 + 2", "42"],
      ["undefined", "null"],
      ["document.getElementById('p').textContent", "Words in the first page."],
    ];
    for (const [script, want] of evals) {
      const r = await call("browser_eval", { id: "t1", script });
      check("eval " + want, r.ok && r.value === want, r);
    }
    const bridge = await call("browser_eval", { id: "t1", script: "window.__bridgeSeen" });
    check("bridge_absent", bridge.ok && bridge.value === JSON.stringify({ handler: false, host: "undefined" }), bridge);

    const s0 = performance.now();
    const shot = await call("browser_snapshot", { id: "t1" });
    say("measure snapshot_ms", Math.round(performance.now() - s0));
    const prefix = "data:image/png;base64,";
    let colours = 0;
    if (shot.ok && shot.value.startsWith(prefix)) {
      const bytes = Uint8Array.from(atob(shot.value.slice(prefix.length)), (c) => c.charCodeAt(0));
      const png = bytes[0] === 0x89 && bytes[1] === 0x50 && bytes[2] === 0x4e && bytes[3] === 0x47;
      if (png) {
        const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
        const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
        const ctx = canvas.getContext("2d");
        ctx.drawImage(bitmap, 0, 0);
        const data = ctx.getImageData(0, 0, bitmap.width, bitmap.height).data;
        const seen = new Set();
        for (let i = 0; i < data.length; i += 4 * 97) seen.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
        colours = seen.size;
      }
    }
    check("snapshot_png_not_blank", colours > 1, { ok: shot.ok, error: shot.error, colours });

    // A link that asks for a new window opens in the tab itself.
    events.length = 0;
    await call("browser_eval", { id: "t1", script: "document.getElementById('out').click(); true" });
    const second = await waitEvent((e) => e.id === "t1" && e.loading === false && e.url.endsWith("/second.html"));
    check("new_window_link_in_tab", !!second, events);

    events.length = 0;
    const back = await call("browser_action", { id: "t1", action: "back" });
    const backAgain = await waitEvent((e) => e.id === "t1" && e.loading === false && e.url === url);
    check("back", back.ok && !!backAgain, { back, events });

    const nav = await call("browser_navigate", { id: "t1", url: url.replace("index.html", "second.html") });
    const navDone = await waitEvent((e) => e.id === "t1" && e.title === "Second page");
    check("navigate", nav.ok && !!navDone, { nav, events });

    const bad = await call("browser_navigate", { id: "t1", url: "file:///etc/passwd" });
    check("navigate_refuses_file", !bad.ok && bad.error === "открываются только адреса http и https", bad);
    const zoom = await call("browser_action", { id: "t1", action: "zoom:abc" });
    check("zoom_refused", !zoom.ok && zoom.error === "неверный масштаб", zoom);
    const hidden = await call("browser_set_bounds", { id: "t1", x: 0, y: 0, width: 10, height: 10, visible: false });
    check("hide", hidden.ok && hidden.value === true, hidden);

    // A page opened without the inspector answers poll with null; the next action installs it.
    const bare = await call("browser_inspect", { id: "t1", action: "poll" });
    check("poll_without_inspector", bare.ok && bare.value === null, bare);
    const installed = await call("browser_inspect", { id: "t1", action: "start" });
    check("start_installs", installed.ok && installed.value.active === true, installed);
    const polled = await call("browser_inspect", { id: "t1", action: "poll" });
    check("poll", polled.ok && Array.isArray(polled.value.annotations) && polled.value.active === true, polled);
    for (const action of ["Start", "clearPins", "overlay", "start()"]) {
      const r = await call("browser_inspect", { id: "t1", action });
      check("inspect_refuses " + action, !r.ok && r.error === "неизвестное действие инспектора", r);
    }

    // With the inspector as its first script the log holds the page's first line.
    const opened2 = await call("browser_open", {
      id: "t2", url: url.replace("index.html", "inspect.html"), x: 0, y: 0, width: 300, height: 200, initScript: INSPECTOR,
    });
    await waitEvent((e) => e.id === "t2" && e.title === "Inspected");
    const logs = await call("browser_inspect", { id: "t2", action: "logs" });
    check("logs_from_first_line", opened2.ok && logs.ok && logs.value.title === "Inspected" &&
      logs.value.entries.length === 1 && logs.value.entries[0].message === "from the first line" &&
      logs.value.entries[0].level === "error", logs);
    const twice = await call("browser_inspect", { id: "t2", action: "start" });
    const again = await call("browser_inspect", { id: "t2", action: "start" });
    const hooks = await call("browser_eval", { id: "t2", script: "console.error('x'); __velquinInspect.state().logs" });
    check("install_once", twice.ok && again.ok && again.value.active === true && again.value.errors === 1 &&
      hooks.ok && hooks.value === "2", { twice, again, hooks });
    const cleared = await call("browser_inspect", { id: "t2", action: "clear-logs" });
    const empty = await call("browser_inspect", { id: "t2", action: "logs" });
    check("clear_logs", cleared.ok && cleared.value.entries.length === 2 && empty.ok && empty.value.entries.length === 0,
      { cleared, empty });
    const stopped = await call("browser_inspect", { id: "t2", action: "stop" });
    check("stop", stopped.ok && stopped.value.active === false, stopped);

    const png = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
    await call("browser_overlay", { id: "t2", overlay: { src: png, opacity: 3, mode: "difference" } });
    await pause(200);
    const shown = await call("browser_overlay", { id: "t2", overlay: { scale: 100 } });
    check("overlay", shown.ok && shown.value.design && shown.value.design.width === 1 &&
      shown.value.design.opacity === 1 && shown.value.design.scale === 8 && shown.value.design.mode === "difference", shown);
    const badImage = await call("browser_overlay", { id: "t2", overlay: { src: "data:image/svg+xml;base64,PHN2Zz4=" } });
    check("overlay_refuses_svg", !badImage.ok && badImage.error === "макет — картинка PNG, JPEG, WebP или GIF", badImage);
    const clearedOverlay = await call("browser_overlay", { id: "t2", overlay: { clear: true } });
    check("overlay_clear", clearedOverlay.ok && clearedOverlay.value.design === null, clearedOverlay);
    await call("browser_close", { id: "t2" });
    const goneInspect = await call("browser_inspect", { id: "t2", action: "nonsense" });
    check("inspect_closed_tab", !goneInspect.ok && goneInspect.error === "вкладка браузера закрыта", goneInspect);

    const closed = await call("browser_close", { id: "t1" });
    const closedAgain = await call("browser_close", { id: "t1" });
    check("close", closed.ok && closed.value === true && closedAgain.ok && closedAgain.value === false, [closed, closedAgain]);
    const gone = await call("browser_read_text", { id: "t1" });
    check("closed_tab", !gone.ok && gone.error === "вкладка браузера закрыта", gone);
    const noBounds = await call("browser_set_bounds", { id: "t1", x: 0, y: 0, width: 10, height: 10, visible: true });
    check("bounds_of_closed", noBounds.ok && noBounds.value === false, noBounds);
  } catch (error) {
    say("fail", "exception", String(error && error.stack ? error.stack : error));
  }
  say("done");
})();
