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
  // Chooses the chat's model whose option matches `pattern`: null once chosen, else the check
  // that failed.
  pickModel: async (pattern) => {
    const picker = await vq.until(() => document.querySelector("[data-testid=model-picker]"));
    if (!picker) return "the chat is shown";
    const option = await vq.until(() => {
      const found = [...document.querySelectorAll("[role=option]")].find((o) => pattern.test(o.textContent));
      if (!found && picker.getAttribute("aria-expanded") !== "true") picker.click();
      return found;
    });
    if (!option) return "the local model is offered";
    option.click();
    return null;
  },
  // Types `text` in the chat's composer and sends it; whether the chat took it. A chat whose folder
  // is still being prepared asks to send again, as a person would.
  sendText: async (text) => {
    const input = document.querySelector("[data-testid=composer-input]");
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
    await vq.until(() => !document.querySelector("[data-testid=composer-send]")?.disabled);
    document.querySelector("[data-testid=composer-send]").click();
    return !!(await vq.until(() => {
      if (input.value === "") return true;
      if (document.body.innerText.includes("Подготавливается рабочая папка чата")) document.querySelector("[data-testid=composer-send]")?.click();
      return false;
    }, 600));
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
