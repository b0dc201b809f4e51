// Run inside the main view by desktop_chat_store.sh (VELQUIN_TEST_SCRIPT). The desktop window and a
// browser host beside it keep one profile: this page saves a chat, the script's other program
// saves onto it, and this page's stale copy must then be refused while a save onto what it reads
// again keeps both. Lines "VQTEST ok|FAIL NAME" are read by the script; "VQTEST wrote REVISION"
// asks it for the other program's save, answered by a file the page polls through the core.
(async () => {
  const host = window.__velquinHost;
  const say = (...parts) => console.log("VQTEST " + parts.join(" "));
  const check = (name, ok, detail) => say(ok ? "ok" : "FAIL", name, ok ? "" : JSON.stringify(detail));
  const call = (cmd, args) => host.invoke(cmd, args);
  const account = "desk-user";
  const chatId = "chat-shared";
  const heard = [];
  try {
    await host.listen("chat-store-changed", (e) => heard.push(e.payload));
    const first = [{ id: "u1", role: "user", content: "from the window" }];
    const saved = await call("chat_store_write", { account, chatId, messages: first, expectedRevision: 0 });
    check("a save onto a new chat answers its revision", typeof saved?.revision === "number", saved);
    for (let i = 0; i < 100 && !heard.length; i++) await new Promise((r) => setTimeout(r, 50));
    check("the window hears the change notice", heard[0]?.chatId === chatId && heard[0]?.revision === saved?.revision, heard);
    say("wrote", saved.revision);
    // the other program appends its message; the script tells when by saving a marker chat
    let marker = [];
    for (let i = 0; i < 600 && !marker.length; i++) {
      marker = await call("chat_store_read", { account, chatId: "marker" });
      if (!marker.length) await new Promise((r) => setTimeout(r, 100));
    }
    check("the other program saved", marker.length === 1, marker);
    const stale = [...first, { id: "u2", role: "user", content: "stale copy" }];
    let refused = "";
    try {
      await call("chat_store_write", { account, chatId, messages: stale, expectedRevision: saved.revision });
    } catch (e) {
      refused = String(e);
    }
    check("a stale copy is refused", refused.startsWith("chat_conflict:"), refused);
    const now = await call("chat_store_read", { account, chatId, withRevision: true });
    const merged = [...now.messages, { id: "u2", role: "user", content: "merged copy" }];
    const again = await call("chat_store_write", { account, chatId, messages: merged, expectedRevision: now.revision });
    check("a save onto the revision read again goes in", again?.revision > now.revision, again);
    const kept = (await call("chat_store_read", { account, chatId })).map((m) => m.content);
    check("both programs' messages are kept", JSON.stringify(kept) === JSON.stringify(["from the window", "from the browser host", "merged copy"]), kept);
  } catch (error) {
    check("the chat store test ran", false, String(error));
  }
  say("done");
})();
