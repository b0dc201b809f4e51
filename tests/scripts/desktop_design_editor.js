// Run inside the main view by desktop_design_editor.sh (VELQUIN_TEST_SCRIPT). Lines that start
// with "VQTEST" are read by the script: "ok NAME", "FAIL NAME DETAIL", "close" (close the design
// window now, as a user would) and "done".
(async () => {
  // the design window's own page gets the script too; it has nothing to do there
  if (new URLSearchParams(location.search).has("designEditor")) return;
  const host = window.__velquinHost;
  const say = (...parts) => console.log("VQTEST " + parts.join(" "));
  const check = (name, ok, detail) => say(ok ? "ok" : "FAIL", name, ok ? "" : JSON.stringify(detail));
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
