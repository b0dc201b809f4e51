// Run by window_probe -s in the first, uncounted start of each program (the tests' hook runs it on each
// load of every application page): it leaves what a returning user's start finds, a signed-in user in
// the workspace who has seen the release notes, and says so in the page's error log once the page starts with it.
(() => {
  if (location.search) return;
  const state = JSON.parse(localStorage.getItem("velquin_desktop_state") || "{}");
  // the page's error log is where the probe, outside the page, can read it at once
  if (state.step === "workspace") return void window.velquinDesktop?.logWebviewError?.("VQBENCH seeded");
  const user = { id: "bench-user", email: "bench@example.com", name: "Пользователь", provider: "email" };
  localStorage.setItem("velquin_desktop_state", JSON.stringify({ step: "workspace", mode: "normal", user, authSession: null }));
  localStorage.setItem("velquin-desktop.whats-new.v1", "0.0.16@2026-12-01");
  location.reload();
})();
