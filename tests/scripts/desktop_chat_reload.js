// Run inside the main view by desktop_chat_reload.sh (VELQUIN_TEST_SCRIPT) on each load of the page,
// with @MODELS@ (a plain local model stand-in) filled in. The first load leaves a signed-in user with
// that model server and reloads. The second sends a question whose answer streams slowly and reloads
// the page once some words are shown. The third must open on that chat, with the run taken back and
// the answer written to its end. Lines: "VQTEST ok NAME", "VQTEST FAIL NAME DETAIL", "VQTEST done".
(async () => {
  const { say, check, until, user } = vq;
  const shown = () => JSON.stringify(document.body.innerText.slice(-300));
  const answer = () => [...document.querySelectorAll("[data-testid=message-assistant]")].pop();
  if (vq.firstLoad()) {
    vq.seedSignedIn({}, {
      velquin_desktop_settings_v1: { runtime: { baseUrl: "http://127.0.0.1:9" }, capabilities: { chatMemory: true } },
      [`velquin_desktop_model_providers_v1:${user.id}`]: {
        lmstudio: { enabled: true, baseUrl: "@MODELS@" },
        ollama: { enabled: false, baseUrl: "http://127.0.0.1:9" },
      },
    });
    location.reload();
    return;
  }
  try {
    if (!sessionStorage.getItem("vqtest-asked")) {
      const missing = await vq.pickModel(/plain-chat-7b/);
      if (missing) return check(missing, false, shown()), say("done");
      const taken = await vq.sendText("slow 120");
      if (!taken) return check("the question is taken", false, shown()), say("done");
      const words = await until(() => / s10 /.test(" " + (answer()?.innerText ?? "")), 600);
      check("the answer streams before the reload", !!words, shown());
      sessionStorage.setItem("vqtest-asked", "1");
      location.reload();
      return;
    }
    const chat = await until(() => [...document.querySelectorAll("[data-testid=message-user]")].some((m) => m.innerText.includes("slow 120")), 600);
    check("the reloaded page opens on the chat of the live run", !!chat, shown());
    const ended = await until(() => /s119/.test(answer()?.innerText ?? "") && !document.querySelector("[data-testid=message-assistant][data-streaming]"), 1200);
    const failed = document.querySelectorAll("[data-testid=chat-failure]").length;
    check("the run, taken back, writes the answer to its end", !!ended && failed === 0, shown());
  } catch (error) {
    check("the reload test ran", false, String(error && error.stack ? error.stack : error));
  }
  say("done");
})();
