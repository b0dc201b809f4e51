// Run inside the main view by desktop_design_editor.sh (VELQUIN_TEST_SCRIPT). Lines that start
// with "VQTEST" are read by the script: "ok NAME", "FAIL NAME DETAIL", "close" (close the design
// window now, as a user would) and "done".
// The design window's own page gets the script too: it tells which of the main window's events
// reach it. Events reach a page in the order they were sent, so by the time the design thread's
// Codex event arrives, a chat event sent before it would have arrived too.
function designWindow(host, check) {
  const heard = [];
  for (const event of ["chat-store-changed", "terminal-output", "codex-approval", "design-editor-closed"])
    host.listen(event, () => heard.push(event));
  host.listen("codex-event", (e) => {
    if (e.payload?.method !== "thread/started") return;
    check("the design window hears its Codex thread and none of the main window's events", heard.length === 0, heard);
  });
  // which open's page listens: the editor's address it shows names the file
  localStorage.setItem("vqtest-design-listening", new URLSearchParams(location.search).get("designEditor"));
}

(async () => {
  const host = window.__velquinHost;
  const say = (...parts) => console.log("VQTEST " + parts.join(" "));
  const check = (name, ok, detail) => say(ok ? "ok" : "FAIL", name, ok ? "" : JSON.stringify(detail));
  if (new URLSearchParams(location.search).has("designEditor")) return designWindow(host, check);
  localStorage.removeItem("vqtest-design-listening");
  let closed = 0;
  host.listen("design-editor-closed", () => { closed += 1; });
  const open = (payload) => host.invoke("design_editor_open", { payload }).then((value) => ({ value }), (error) => ({ error }));
  try {
    const available = await host.invoke("design_editor_available", {});
    check("the editor is available", available && available.available === true, available);
    const first = await open({ fileId: "f1", title: "Design under test" });
    check("the first open makes the window", first.value && first.value.reused === false, first);
    const second = await open({ fileId: "f2", title: "Design again" });
    check("the second open brings it forward", second.value && second.value.reused === true, second);
    // a chat saved in the main window, then a design thread started
    const listening = () => (localStorage.getItem("vqtest-design-listening") ?? "").includes("file=f2");
    for (let i = 0; i < 1200 && !listening(); i++) await new Promise((r) => setTimeout(r, 50));
    await host.invoke("chat_store_write", { account: "desk-user", chatId: "c1", messages: [{ id: "u1", role: "user", content: "hi" }] });
    await host.invoke("codex_new_design_thread", {});
    say("close");
    for (const end = Date.now() + 120000; closed === 0 && Date.now() < end; ) await new Promise((r) => setTimeout(r, 50));
    check("closing the window is announced once", closed === 1, closed);
    const status = await host.invoke("design_mcp_status", {});
    check("the design MCP server keeps running", status.running === true && status.managed === true, status);
    const third = await open({ fileId: "f3" });
    check("a later open makes the window again", third.value && third.value.reused === false, third);
  } catch (error) {
    check("the design editor test ran", false, String(error));
  }
  say("done");
})();
