// Run inside the desktop window's page by first_word_desktop.sh (VELQUIN_TEST_SCRIPT) on each load,
// with @MODELS@ (the plain local model stand-in), @LATER@ and @READ_MS@ filled in. The first load
// leaves a signed-in user with that model server and reloads; the second asks a first question and
// @LATER@ later ones, each @READ_MS@ ms after the last answer ended, and times, for each, the
// answer's first piece leaving the stand-in → the frame that draws the word, as first_word.mjs
// does in Chromium, and the send → the frame that draws the question. Lines: "VQTEST measure
// <json>", "VQTEST FAIL NAME DETAIL", "VQTEST done".
(async () => {
  const { say, check, until, user, pause } = vq;
  const WORD = "Привет!";
  const MODELS = "@MODELS@";
  const shown = () => JSON.stringify(document.body.innerText.slice(-300));
  if (vq.firstLoad()) {
    vq.seedSignedIn({}, {
      velquin_desktop_settings_v1: { runtime: { baseUrl: "http://127.0.0.1:9" }, capabilities: { chatMemory: true } },
      [`velquin_desktop_model_providers_v1:${user.id}`]: {
        lmstudio: { enabled: true, baseUrl: MODELS },
        ollama: { enabled: false, baseUrl: "http://127.0.0.1:9" },
      },
    });
    location.reload();
    return;
  }
  // The frame that draws a change: one made while a frame's callbacks run (the app renders on
  // animation frames) is drawn by that frame, one made between frames by the next; a task, which can
  // only run once the frame is drawn, ends a frame's callbacks.
  const frame = window.requestAnimationFrame.bind(window);
  const drawn = new MessageChannel();
  let inFrame = false;
  drawn.port1.onmessage = () => (inFrame = false);
  window.requestAnimationFrame = (fn) =>
    frame((t) => {
      if (!inFrame) {
        inFrame = true;
        drawn.port2.postMessage(null);
      }
      fn(t);
    });
  const now = () => performance.timeOrigin + performance.now();
  const answers = () => [...document.querySelectorAll("[data-testid=message-assistant]")];
  const requests = async () => (await fetch(MODELS + "/__control/requests")).json();
  // every bridge call the page makes through its bridge's members (the host object itself is frozen):
  // the member (with the kernel's command for a kernel request), when it left and when the page had
  // its answer, on the page's clock; wrapped once the chat is open, when the page has made its bridge
  const calls = [];
  const watchCalls = () => {
    const members = window.velquinDesktop ?? {};
    for (const [name, fn] of Object.entries(members)) {
      if (typeof fn !== "function" || /^on[A-Z]|listen/i.test(name)) continue;
      members[name] = (...params) => {
        const command = params[0]?.command ?? params[0]?.payload?.command;
        const call = { cmd: name + (typeof command === "string" ? " " + command : ""), left: now() };
        calls.push(call);
        const reply = fn(...params);
        const answered = () => (call.read = now());
        if (reply && typeof reply.then === "function") reply.then(answered, answered);
        return reply;
      };
    }
  };
  // the send button's click, as a person's Enter: when the page took it, on the page's clock
  let sentAt = null;
  document.addEventListener("click", (e) => {
    if (e.target?.closest?.("[data-testid=composer-send]") && sentAt === null) sentAt = performance.timeOrigin + e.timeStamp;
  }, true);

  // The time of the frame that draws the page once `check` holds.
  const drawnOnceTrue = (check) =>
    new Promise((resolve) => {
      const seen = new MutationObserver(() => {
        if (!check()) return;
        seen.disconnect();
        if (inFrame) resolve(now());
        else requestAnimationFrame(() => resolve(now()));
      });
      seen.observe(document.body, { subtree: true, childList: true, characterData: true });
    });

  // For the question `text`: the send → the first model request the stand-in got, the answer's first
  // piece leaving the stand-in → the frame that draws the first word, and the send → that frame.
  const ask = async (text) => {
    const earlier = new Set(answers().map((a) => a.dataset.messageId));
    const own = () => answers().filter((a) => !earlier.has(a.dataset.messageId));
    const word = drawnOnceTrue(() => own().at(-1)?.textContent?.includes(WORD));
    // the frame that draws the question, in the chat's own list (a question asked before is there once more)
    const askedSoFar = () => [...document.querySelectorAll("[data-testid=message-user]")].filter((m) => m.textContent === text).length;
    const askedBefore = askedSoFar();
    const question = drawnOnceTrue(() => askedSoFar() > askedBefore);
    const before = (await requests()).length;
    sentAt = null;
    const taken = await vq.sendText(text);
    if (!taken) throw new Error("the question is not taken: " + shown());
    const wordAt = await Promise.race([word, pause(120_000).then(() => null)]);
    if (wordAt === null) throw new Error("no first word: " + shown());
    await until(() => !document.querySelector("[data-testid=message-assistant][data-streaming]"), 1200);
    // the answer is the question's last model request (a first question's contract comes before it)
    const asked = (await requests()).slice(before).filter((r) => r.body?.messages);
    const road = calls.filter((c) => c.left >= sentAt && c.left <= wordAt).map((c) => [c.cmd, Math.round(c.left - sentAt), Math.round((c.read ?? NaN) - sentAt)]);
    return { request: asked[0].receivedAt - sentAt, pieceToWord: wordAt - asked.at(-1).firstPieceAt, word: wordAt - sentAt, question: (await question) - sentAt, road };
  };

  try {
    const missing = await vq.pickModel(/plain-chat-7b/);
    if (missing) return check(missing, false, shown()), say("done");
    watchCalls();
    const questions = ["Как приготовить кофе", "Сколько воды на чашку", "А если кофе молотый крупно", "Чем заменить сахар", "Как долго хранить зёрна", "Что такое эспрессо"];
    await pause(@READ_MS@);
    const first = await ask(questions[0]);
    const later = [];
    for (let i = 0; i < @LATER@; i++) {
      await pause(@READ_MS@);
      later.push(await ask(questions[1 + (i % (questions.length - 1))]));
    }
    say("measure", JSON.stringify({ first, later }));
  } catch (error) {
    check("the questions were asked", false, String(error && error.stack ? error.stack : error));
  }
  say("done");
})();
