// Run inside the main view by desktop_connector_sign_in.sh (VELQUIN_TEST_SCRIPT) on each load of the
// page; the shell puts the stand-in's address in place of __SERVER__. The first load leaves a
// signed-in user with one remote server and reloads; the second opens the connectors section, asks
// for a real click on "Войти" ("VQTEST click X Y") and waits for the server to connect on the sign-in.
// Lines: "VQTEST ok NAME", "VQTEST FAIL NAME", "VQTEST done".
(async () => {
  const say = (...parts) => console.log("VQTEST " + parts.join(" "));
  const pause = (ms = 100) => new Promise((resolve) => setTimeout(resolve, ms));
  const until = async (test, rounds = 300) => {
    for (let i = 0; i < rounds && !test(); i++) await pause();
    return test();
  };
  if (!sessionStorage.getItem("vqtest-seeded")) {
    sessionStorage.setItem("vqtest-seeded", "1");
    localStorage.clear();
    const user = { id: "xvfb-user", email: "tester@example.com", name: "Тестовый пользователь", provider: "email" };
    localStorage.setItem("velquin_desktop_state", JSON.stringify({ step: "workspace", mode: "normal", user, authSession: null }));
    // the release notes were seen: their dialog would cover the row
    localStorage.setItem("velquin-desktop.whats-new.v1", "0.0.16@2026-12-01");
    localStorage.setItem(`velquin_desktop_mcp_servers_v1:${user.id}`, JSON.stringify([
      { id: "tracker", name: "Трекер", transport: "http", url: "__SERVER__", enabled: true },
    ]));
    location.reload();
    return;
  }
  const state = () => document.querySelector('[data-testid="connector-state-tracker"]')?.textContent ?? "";
  const button = () => document.querySelector('[data-testid="connector-signIn-tracker"]');
  if (!(await until(() => document.querySelector(".sidebar-search input"), 600))) {
    say("FAIL the workspace was not shown; the page shows", JSON.stringify(document.body.innerText.slice(0, 300)));
    return say("done");
  }
  const nav = () => document.querySelector('.settings-nav [data-section="connectors"]');
  for (let i = 0; i < 60 && !nav(); i++) {
    document.dispatchEvent(new KeyboardEvent("keydown", { key: ",", code: "Comma", ctrlKey: true, bubbles: true }));
    await until(nav, 10);
  }
  if (!nav()) {
    say("FAIL the settings did not open");
    return say("done");
  }
  nav().click();
  if (!(await until(() => state() === "Нужно войти в сервис" && button(), 600))) {
    say("FAIL the server's row did not ask for a sign-in; it says", JSON.stringify(state()));
    return say("done");
  }
  say("ok the server's row asks for a sign-in");
  // the window takes its screen's size after the page has drawn: ask once the button rests
  let last = "";
  for (let still = 0, i = 0; still < 10 && i < 300; i++) {
    const r = button().getBoundingClientRect();
    const now = `${r.left},${r.top},${window.innerWidth},${window.innerHeight}`;
    still = now === last ? still + 1 : 0;
    last = now;
    await pause();
  }
  const r = button().getBoundingClientRect();
  const x = Math.round(r.left + r.width / 2), y = Math.round(r.top + r.height / 2);
  if (document.elementFromPoint(x, y) !== button()) {
    say("FAIL something covers the sign-in button:", JSON.stringify(document.elementFromPoint(x, y)?.outerHTML?.slice(0, 120)));
    return say("done");
  }
  say("click", x, y);
  if (await until(() => state().startsWith("Подключён, вход выполнен"), 600)) {
    say("ok a click on the sign-in connects the server on the stored sign-in:", JSON.stringify(state()));
    if (document.querySelector('[data-testid="connector-signOut-tracker"]')) say("ok the row offers the sign-out");
    else say("FAIL the row offers no sign-out");
  } else {
    const error = document.querySelector('[data-testid="connector-error-tracker"]')?.textContent ?? "";
    say("FAIL the server did not connect after the sign-in; the row says", JSON.stringify(state()), JSON.stringify(error));
  }
  say("done");
})();
