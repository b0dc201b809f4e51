// Run inside the main view by desktop_design_editor.sh (VELQUIN_TEST_SCRIPT). Lines that start
// with "VQTEST" are read by the script: "ok NAME", "FAIL NAME DETAIL", "close" (close the design
// window now, as a user would) and "done".
// The design window's own page gets the script too: it tells which of the main window's events
// reach it. The Codex stand-in names each thread after the model it is started with ("t-main",
// "t-design"). Events reach a page in the order they were sent, so by the time a thread's
// "thread/started" arrives, any event sent before it would have arrived too.
const wait = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (done, tries = 2400) => {
  for (let i = 0; i < tries && !done(); i++) await wait(50);
  return done();
};
const threadOf = (e) => e.payload?.params?.thread?.id ?? e.payload?.params?.threadId;
const started = (e, thread) => e.payload?.method === "thread/started" && threadOf(e) === thread;

// A design window's page: the second open's starts a design thread once the main window's thread
// has started, the third's once the first design thread, its window closed, has had a turn.
function designWindow(host, check) {
  const heard = [];
  for (const event of ["chat-store-changed", "terminal-output", "codex-approval", "design-editor-closed"])
    host.listen(event, () => heard.push(event));
  const page = new URLSearchParams(location.search).get("designEditor") ?? "";
  const [own, after, name] = page.includes("file=f2")
    ? ["design", "vqtest-main-thread", "the design window hears its own Codex thread and none of the main window's events or threads"]
    : page.includes("file=f3")
      ? ["reopened", "vqtest-closed-turn", "a reopened design window hears nothing of the thread its closed predecessor started"]
      : [null, null, null];
  host.listen("codex-event", (e) => {
    if (threadOf(e) !== `t-${own}`) heard.push(`${e.payload?.method} of ${threadOf(e)}`);
    else if (started(e, `t-${own}`)) {
      check(name, heard.length === 0, heard);
      localStorage.setItem(`vqtest-${own}-heard`, "1");
    }
  });
  // which open's page listens: the editor's address it shows names the file
  localStorage.setItem("vqtest-design-listening", page);
  if (!own) return;
  (async () => {
    await until(() => localStorage.getItem(after));
    await host.invoke("codex_new_design_thread", { model: own }).catch((error) => check(`the ${own} thread starts`, false, String(error)));
  })();
}

(async () => {
  const host = window.__velquinHost;
  const say = (...parts) => console.log("VQTEST " + parts.join(" "));
  const check = (name, ok, detail) => say(ok ? "ok" : "FAIL", name, ok ? "" : JSON.stringify(detail));
  if (new URLSearchParams(location.search).has("designEditor")) return designWindow(host, check);
  for (const key of ["vqtest-design-listening", "vqtest-main-thread", "vqtest-design-heard", "vqtest-closed-turn", "vqtest-reopened-heard"])
    localStorage.removeItem(key);
  let closed = 0;
  host.listen("design-editor-closed", () => { closed += 1; });
  const mainHeard = [];
  host.listen("codex-event", (e) => { if (e.payload?.method === "thread/started") mainHeard.push(threadOf(e)); });
  const open = (payload) => host.invoke("design_editor_open", { payload }).then((value) => ({ value }), (error) => ({ error }));
  const listening = (file) => until(() => (localStorage.getItem("vqtest-design-listening") ?? "").includes(`file=${file}`));
  try {
    const available = await host.invoke("design_editor_available", {});
    check("the editor is available", available && available.available === true, available);
    const first = await open({ fileId: "f1", title: "Design under test" });
    check("the first open makes the window", first.value && first.value.reused === false, first);
    const second = await open({ fileId: "f2", title: "Design again" });
    check("the second open brings it forward", second.value && second.value.reused === true, second);
    // a chat saved and a Codex thread started in the main window, then the design window's own thread
    await listening("f2");
    await host.invoke("chat_store_write", { account: "desk-user", chatId: "c1", messages: [{ id: "u1", role: "user", content: "hi" }] });
    await host.invoke("codex_new_thread", { model: "main" });
    await until(() => mainHeard.includes("t-main"));
    localStorage.setItem("vqtest-main-thread", "1");
    await until(() => localStorage.getItem("vqtest-design-heard"));
    // the main window's next thread comes after the design thread's start in the app-server's output
    await host.invoke("codex_new_thread", { model: "main-again" });
    await until(() => mainHeard.includes("t-main-again"));
    check("the main window hears its own Codex threads and not the design window's", mainHeard.join() === "t-main,t-main-again", mainHeard);
    say("close");
    await until(() => closed > 0, 2400);
    check("closing the window is announced once", closed === 1, closed);
    const status = await host.invoke("design_mcp_status", {});
    check("the design MCP server keeps running", status.running === true && status.managed === true, status);
    const third = await open({ fileId: "f3" });
    check("a later open makes the window again", third.value && third.value.reused === false, third);
    // a turn on the closed window's thread: its events go nowhere, not to the window opened since
    await listening("f3");
    await host.invoke("codex_send_turn", { threadId: "t-design", text: "still there?" });
    localStorage.setItem("vqtest-closed-turn", "1");
    await until(() => localStorage.getItem("vqtest-reopened-heard"));
  } catch (error) {
    check("the design editor test ran", false, String(error));
  }
  say("done");
})();
