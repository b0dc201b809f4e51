// Run inside the main view by desktop_frame.sh (VELQUIN_TEST_SCRIPT), which puts the name of the
// presentation frame's script file in place of @FRAME@. Lines that start with "VQTEST" are read
// by the script: "ok NAME", "FAIL NAME DETAIL", and "done".
(async () => {
  const say = (...parts) => console.log("VQTEST " + parts.join(" "));
  const check = (name, ok, detail) => say(ok ? "ok" : "FAIL", name, ok ? "" : JSON.stringify(detail));
  const nonce = "0123456789abcdef0123456789abcdef";
  const policy = [
    "default-src 'none'",
    `script-src 'nonce-${nonce}'`,
    "style-src 'unsafe-inline'",
    "img-src data: blob:",
    "connect-src 'none'",
    "object-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
  ].join("; ");
  const page = (script) =>
    `<!doctype html><html><head><meta http-equiv="Content-Security-Policy" content="${policy}"></head>` +
    `<body><script nonce="${nonce}">${script}</script></body></html>`;
  // A sandboxed frame written by the page, handed a port the way the front end does: its answer, or "silent".
  const connect = (srcdoc) =>
    new Promise((resolve) => {
      const frame = document.createElement("iframe");
      frame.setAttribute("sandbox", "allow-scripts");
      const channel = new MessageChannel();
      const timer = setTimeout(() => resolve("silent"), 5000);
      channel.port1.onmessage = (e) => {
        clearTimeout(timer);
        resolve(e.data?.type ?? "?");
      };
      frame.addEventListener("load", () => frame.contentWindow.postMessage({ type: "velquin-presentation-connect" }, "*", [channel.port2]), { once: true });
      frame.srcdoc = srcdoc;
      document.body.append(frame);
    });
  try {
    const response = await fetch("/assets/@FRAME@");
    check("the frame script is one of the page's files", response.ok, response.status);
    const script = await response.text();
    const own = await connect(page(script));
    check("the frame's own script runs in the sandboxed frame", own === "ready", own);
    // the nonce alone is not enough: the page's policy, which the frame inherits, allows only its files' hashes
    const other = await connect(page(script + ";0"));
    check("a script outside the page's hashes does not run there", other === "silent", other);
  } catch (error) {
    check("the frame test ran", false, String(error));
  }
  say("done");
})();
