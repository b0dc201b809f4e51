// Helpers of the pages' test scripts, put before each by xdesk_page_script. A script runs on each
// load of each window's page; lines that start with "VQTEST" are read by its shell script.
var vq = {
  say: (...parts) => console.log("VQTEST " + parts.join(" ")),
  check: (name, ok, detail) => vq.say(ok ? "ok" : "FAIL", name, ok ? "" : JSON.stringify(detail)),
  // A page of stages (xdesk_run_stages) that fails: says why and ends the stages.
  failStage: (name, detail) => {
    vq.say("FAIL", name, JSON.stringify(detail));
    vq.say("act", 0, "end");
  },
  pause: (ms = 100) => new Promise((resolve) => setTimeout(resolve, ms)),
  // The first truthy answer of `find`, asked every 100 ms; null once `tries` are spent.
  until: async (find, tries = 300) => {
    for (let i = 0; i < tries; i++) {
      const found = find();
      if (found) return found;
      await vq.pause();
    }
    return null;
  },
  user: { id: "xvfb-user", email: "tester@example.com", name: "Тестовый пользователь", provider: "email" },
  // True on the page's first load of the run, false on the loads after it.
  firstLoad: () => {
    if (sessionStorage.getItem("vqtest-seeded")) return false;
    sessionStorage.setItem("vqtest-seeded", "1");
    return true;
  },
  // The storage of a signed-in user who has seen the release notes and done the first setup, with
  // `state` over the account state and `entries` (JSON values by key) beside it.
  seedSignedIn: (state = {}, entries = {}) => {
    localStorage.clear();
    const put = (key, value) => localStorage.setItem(key, JSON.stringify(value));
    put("velquin_desktop_state", { step: "workspace", mode: "normal", user: vq.user, authSession: null, ...state });
    localStorage.setItem("velquin-desktop.whats-new.v1", "0.0.16@2026-12-01");
    put("velquin-desktop.setup.v1", { [vq.user.id]: "2026-12-01T00:00:00.000Z" });
    put("velquin_desktop_settings_v1", { runtime: { baseUrl: "http://127.0.0.1:9" } });
    for (const [key, value] of Object.entries(entries)) put(key, value);
  },
};
