// Run inside the main view by desktop_setup_skip.sh (VELQUIN_TEST_SCRIPT) on each load of the page.
// The first load leaves a signed-in user who has not been through the setup and reloads; the
// second asks for a real click on "Пропустить настройку" ("VQTEST click X Y") and checks that the
// workspace follows. Lines: "VQTEST ok NAME", "VQTEST FAIL NAME", "VQTEST done".
(async () => {
  const say = (...parts) => console.log("VQTEST " + parts.join(" "));
  const pause = (ms = 100) => new Promise((resolve) => setTimeout(resolve, ms));
  if (!sessionStorage.getItem("vqtest-seeded")) {
    sessionStorage.setItem("vqtest-seeded", "1");
    localStorage.clear();
    localStorage.setItem("velquin_desktop_state", JSON.stringify({
      step: "setup",
      mode: "normal",
      user: { id: "xvfb-user", email: "tester@example.com", name: "Тестовый пользователь", provider: "email" },
      authSession: { provider: "email", token: null, authenticatedAt: Date.now() },
    }));
    location.reload();
    return;
  }
  const skip = () => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Пропустить настройку");
  for (let i = 0; i < 300 && !skip(); i++) await pause();
  if (!skip()) {
    say("FAIL the setup page was not shown; the page shows", JSON.stringify(document.body.innerText.slice(0, 300)));
    return say("done");
  }
  // the window takes its screen's size after the page has drawn: ask once the button rests
  let last = "";
  for (let still = 0, i = 0; still < 10 && i < 300; i++) {
    const r = skip().getBoundingClientRect();
    const now = `${r.left},${r.top},${window.innerWidth},${window.innerHeight}`;
    still = now === last ? still + 1 : 0;
    last = now;
    await pause();
  }
  const r = skip().getBoundingClientRect();
  say("click", Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2));
  for (let i = 0; i < 100; i++) {
    if (!skip() && document.querySelector(".sidebar-search input")) {
      say("ok a click on the skip button leaves the setup for the workspace");
      return say("done");
    }
    await pause();
  }
  say("FAIL a click on the skip button left the setup shown");
  say("done");
})();
