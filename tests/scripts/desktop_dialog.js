// Run inside the main view by desktop_dialog.sh (VELQUIN_TEST_SCRIPT). It opens the project folder
// dialog through the page's own bridge and reports what each call answered; the script answers
// the real dialog on the X server as a user would. Lines: "VQTEST dialog STEP" (a dialog is about
// to open; answer it as STEP says), "VQTEST answer STEP JSON", "VQTEST done".
(async () => {
  const host = window.__velquinHost;
  const say = (...parts) => console.log("VQTEST " + parts.join(" "));
  const pause = () => new Promise((resolve) => setTimeout(resolve, 50));
  const call = async (cmd, args = {}) => {
    try {
      return { ok: true, value: await host.invoke(cmd, args) };
    } catch (error) {
      return { ok: false, error };
    }
  };
  for (let i = 0; i < 400; i++) {
    if (document.readyState === "complete") break;
    await pause();
  }
  for (const step of ["choose", "cancel", "exit"]) {
    say("dialog", step);
    const answer = await call("project_choose_folder");
    say("answer", step, JSON.stringify(answer));
  }
  say("done");
})();
