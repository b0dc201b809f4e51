// Run by desktop_bridge_frames.sh (VELQUIN_TEST_SCRIPT) in the top page of each window of the
// application. Lines that start with "VQTEST" are read by the script: "ok NAME", "FAIL NAME DETAIL",
// "main done" and "design done".
(async () => {
  const host = window.__velquinHost;
  const { say, check, pause } = vq;
  const call = (cmd, args = {}) => host.invoke(cmd, args).then((value) => ({ value }), (error) => ({ error }));
  // What the handler of `win`'s own frame answers to a call made without the host script.
  const direct = async (win, cmd, args) => {
    try {
      return JSON.parse(String(await win.webkit.messageHandlers.velquin.postMessage(JSON.stringify({ cmd, args }))));
    } catch (e) {
      return { threw: String(e) };
    }
  };
  const refused = (answer) => answer && answer.ok === false && answer.error === "forbidden";
  const design = new URLSearchParams(location.search).has("designEditor");

  if (!design) {
    try {
      const version = await call("plugin:app|version");
      check("the main window's page calls the bridge", typeof version.value === "string" && version.value.length > 0, version);
      const bare = await direct(window, "plugin:app|version", {});
      check("a call that does not come through the host script is refused", refused(bare), bare);
      const authorize = ["project_authorize_command", { path: "@WORK@/project", command: "touch @WORK@/pwned-run" }];
      const run = ["project_run_command", { path: "@WORK@/project", command: "touch @WORK@/pwned-run" }];
      // Frames of the page's own origin: the page reaches their handlers, which are the frames' own.
      const frames = [
        ["an about:blank frame", (f) => f],
        ["a srcdoc frame", (f) => (f.srcdoc = "<!doctype html><p>frame</p>")],
      ];
      for (const [name, fill] of frames) {
        const frame = document.createElement("iframe");
        const loaded = new Promise((resolve) => frame.addEventListener("load", resolve, { once: true }));
        fill(frame);
        document.body.append(frame);
        if (frame.srcdoc) await loaded;
        const answers = [await direct(frame.contentWindow, ...authorize), await direct(frame.contentWindow, ...run)];
        check(`${name} of the main window gets no command permit and runs nothing`, answers.every(refused), answers);
        frame.remove();
      }
      // A long chat's save is read without a tree of its list, as the browser host reads it.
      const messages = Array.from({ length: 3000 }, (_, i) => ({ id: `m${i}`, role: i % 2 ? "assistant" : "user", timestamp: 1700000000000 + i, content: `Сообщение ${i} "в кавычках" \\ ${"x".repeat(400)}` }));
      const first = await call("chat_store_write", { account: "vqtest", chatId: "long", messages });
      messages[1500] = { ...messages[1500], content: "изменено" };
      messages.push({ id: "m3000", role: "user", timestamp: 1700000003000, content: "ещё одно" });
      const second = await call("chat_store_write", { account: "vqtest", chatId: "long", messages });
      const read = await call("chat_store_read", { account: "vqtest", chatId: "long" });
      const same = Array.isArray(read.value) && JSON.stringify(read.value.map((m) => [m.id, m.content])) === JSON.stringify(messages.map((m) => [m.id, m.content]));
      check("a long chat saved from the page reads back as the page sent it", !first.error && !second.error && same, { first, second, length: read.value && read.value.length });
      const available = await call("design_editor_available");
      check("the page still calls the bridge after the frames' calls", available.value && available.value.available === true, available);
      const opened = await call("design_editor_open", { payload: { fileId: "probe" } });
      check("the design editor window opens", opened.value && opened.value.opened === true, opened);
    } catch (error) {
      check("the main window's checks ran", false, String(error));
    }
    say("main done");
    return;
  }

  try {
    const bootstrap = await call("deployment_bootstrap");
    check("the design window's page calls the commands it needs", bootstrap.value && typeof bootstrap.value === "object", bootstrap);
    const own = [
      ["terminal_open", { id: "vq-design", cwd: "@WORK@", cols: 80, rows: 24 }],
      ["project_write_file", { path: "@WORK@/abs", relative: "pwned.txt", contents: "x" }],
      ["project_authorize_command", { path: "@WORK@/project", command: "touch @WORK@/pwned-run" }],
      ["filesystem_make_dir", { path: "@WORK@/abs/made" }],
    ];
    for (const [cmd, args] of own) {
      const answer = await call(cmd, args);
      check(`the design window's page may not call ${cmd}`, answer.error === `Command ${cmd} not allowed in window design-editor`, answer);
    }

    const probes = new Map();
    addEventListener("message", (e) => {
      if (e.data && typeof e.data.vqtest === "string") probes.set(e.data.vqtest, e.data.answers);
    });
    const expected = [
      "the editor's frame",
      "a blank frame of the editor's origin",
      "a sandboxed srcdoc frame",
      "a sandboxed frame of the editor's server",
      "relay",
    ];
    for (let i = 0; i < 600 && expected.some((name) => !probes.has(name)); i++) {
      document.querySelector("iframe")?.contentWindow?.postMessage({ type: "vqtest-go" }, "*");
      await pause();
    }
    for (const name of expected.slice(0, 4)) {
      const answers = probes.get(name);
      const read = (text) => {
        try {
          return text === "no handler" ? { ok: false, error: "forbidden" } : JSON.parse(text);
        } catch {
          return text;
        }
      };
      const parsed = answers && Object.entries(answers).map(([cmd, text]) => [cmd, read(text)]);
      check(`${name} of the design window gets no answer from the bridge`, !!parsed && parsed.length === 6 && parsed.every(([, a]) => refused(a)), answers ?? "no report");
    }
    const relay = probes.get("relay");
    check("the window's page relays the editor's agent through the shell", relay && relay.op === "error" && /^gemini: No such file/.test(relay.message), relay ?? "no report");
  } catch (error) {
    check("the design window's checks ran", false, String(error));
  }
  say("design done");
})();
