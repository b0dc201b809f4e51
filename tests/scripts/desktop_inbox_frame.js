// Run inside the main view by desktop_inbox_frame.sh (VELQUIN_TEST_SCRIPT) on each load of the
// page, with @TOKEN@ (a sign-in token of the user) filled in. The first load keeps the token and
// leaves a signed-in user; the second connects a Gmail mailbox of the mail stand-in through the
// settings, as a user does, and opens its message, whose HTML carries a script and a link. Lines:
// "VQTEST ok NAME", "VQTEST FAIL NAME DETAIL", "VQTEST look X Y W H" (where the message's frame is,
// in the page's own pixels), "VQTEST click X Y" (a real press wanted there) and "VQTEST done".
(async () => {
  const { say, check, until, user } = vq;
  if (vq.firstLoad()) {
    const seed = () => vq.seedSignedIn({ authSession: { provider: "velquin", authenticatedAt: Date.now(), token: null } });
    seed();
    const token = { access_token: "@TOKEN@", token_type: "Bearer", refreshable: false };
    await window.__velquinHost.invoke("secure_store_set", {
      payload: { key: "velquin.authSession.token", value: JSON.stringify(token), account: user.id },
    });
    // the page may have kept its own state meanwhile
    seed();
    location.reload();
    return;
  }
  const shown = () => document.body.innerText.slice(0, 400);
  const finish = () => say("done");
  const buttonNamed = (text) => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
  const heard = [];
  addEventListener("message", (e) => heard.push(String(e.data)));
  try {
    const inbox = await until(() => document.querySelector('.rail [data-service="inbox"]'));
    if (!inbox) return check("the rail was shown", false, shown()), finish();
    // a press while the page is still starting may go unheard: the rail is pressed until the Inbox shows
    let empty = null;
    for (let i = 0; i < 15 && !empty; i++) {
      inbox.click();
      empty = await until(() => document.querySelector("[data-testid=inbox-empty]"), 20);
    }
    if (!empty) return check("the empty Inbox was shown", false, shown()), finish();
    buttonNamed("Подключить почту").click();
    if (!(await until(() => document.querySelector("[data-testid=mail-settings]")))) return check("the mail settings opened", false, shown()), finish();
    buttonNamed("Подключить Gmail").click();
    const connected = await until(() => document.body.innerText.includes("tester@example.com") && document.body.innerText.includes("Чтение, отправка и управление письмами"), 400);
    check("the Gmail mailbox is connected", !!connected, shown());
    document.querySelector('.rail [data-service="inbox"]').click();
    const item = await until(() => [...document.querySelectorAll(".inbox-item")].find((el) => el.textContent.includes("Встреча в четверг")), 300);
    if (!item) return check("the message is listed", false, shown()), finish();
    item.click();
    const frame = await until(() => document.querySelector("[data-testid=message-frame]"));
    if (!frame) return check("the message's frame is shown", false, shown()), finish();
    const link = await until(() => frame.contentDocument?.getElementById("vq-link"));
    if (!link) return check("the message's HTML is in the frame", false, frame.outerHTML.slice(0, 200)), finish();
    check("the frame runs no script", frame.sandbox.length > 0 && !frame.sandbox.contains("allow-scripts"), frame.getAttribute("sandbox"));
    // The frame's own handler of the bridge, which a script of the message would reach.
    const own = frame.contentWindow;
    let answer;
    try {
      answer = JSON.parse(String(await own.webkit.messageHandlers.velquin.postMessage(JSON.stringify({ cmd: "plugin:app|version", args: {} }))));
    } catch (e) {
      answer = String(e);
    }
    check("the frame has no bridge", own.__velquinHost === undefined && answer.ok === false && answer.error === "forbidden", answer);
    check("the message's pictures are held back", document.body.innerText.includes("Изображения в письме скрыты."), shown());
    const given = frame.getAttribute("srcdoc").replace(/ data-held-src="[^"]*"/g, "");
    check("the frame is given none of the message's addresses", !given.includes("/ref/"), given.slice(0, 600));
    // a message the frame's script posted would come before one the page posts to itself now
    await new Promise((resolve) => {
      addEventListener("message", (e) => e.data === "vq-after" && resolve());
      postMessage("vq-after", "*");
    });
    heard.splice(heard.indexOf("vq-after"), 1);
    check("the message's script never ran", heard.length === 0 && document.title !== "pwned", { heard, title: document.title });
    const f = frame.getBoundingClientRect();
    say("look", Math.round(f.left), Math.round(f.top), Math.round(f.width), Math.round(f.height));
    // A real press on the message's link: the page asks, and the frame stays on the message.
    const l = link.getBoundingClientRect();
    say("click", Math.round(f.left + l.left + l.width / 2), Math.round(f.top + l.top + l.height / 2));
    const ask = await until(() => document.querySelector("[data-testid=link-confirm]"), 600);
    check("a press on the link asks before it opens", !!ask && ask.textContent.includes("https://example.org/meet"), shown());
    check("the frame stays on the message", frame.contentWindow.location.href === "about:srcdoc", frame.contentWindow.location.href);
    if (ask) buttonNamed("Открыть").click();
    check("the link is opened in the user's browser", !!(await until(() => !document.querySelector("[data-testid=link-confirm]"))), shown());
  } catch (error) {
    check("the Inbox test ran", false, String(error && error.stack ? error.stack : error));
  }
  finish();
})();
