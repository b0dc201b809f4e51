import { describe, expect, it } from "vitest";
import frameScript from "virtual:presentation-frame";
import { checkNonce, escapeScriptText, frameHtml, framePolicy, newNonce } from "./frameDocument";
import { frameThumbnail, PPTX_LIMIT_BYTES } from "./presentationFrame";

describe("the frame document", () => {
  it.each([
    ["16 letters and digits", "a".repeat(15) + "1", true],
    ["80 with dashes", "-".repeat(80), true],
    ["15 characters", "a".repeat(15), false],
    ["81 characters", "a".repeat(81), false],
    ["a quote that would end the attribute", "a".repeat(16) + "'", false],
    ["an underscore", "a".repeat(16) + "_", false],
    ["a blank", "a".repeat(8) + " " + "a".repeat(8), false],
  ])("a nonce of %s is %s", (_, nonce, ok) => {
    if (ok) expect(checkNonce(nonce)).toBe(nonce);
    else expect(() => checkNonce(nonce)).toThrow("Invalid frame nonce");
    if (!ok) expect(() => frameHtml("1", nonce)).toThrow("Invalid frame nonce");
  });

  it("makes fresh nonces the check takes", () => {
    const a = newNonce();
    expect(checkNonce(a)).toBe(a);
    expect(newNonce()).not.toBe(a);
  });

  it.each([
    ["a closing tag in a string", 'x="</script>"', 'x="\\x3C/script>"'],
    ["any case", "'</SCRIPT '", "'\\x3C/SCRIPT '"],
    ["an HTML comment opener in a pattern", "/<!--[\\s\\S]*?-->/", "/\\x3C!--[\\s\\S]*?-->/"],
    ["a plain less-than", "a<b&&c</d", "a<b&&c</d"],
  ])("script text with %s ends only at its own tag", (_, text, escaped) => {
    expect(escapeScriptText(text)).toBe(escaped);
    expect(escapeScriptText(escapeScriptText(text))).toBe(escaped);
  });

  it("lets only the nonce's script run and reach nothing outside", () => {
    const policy = framePolicy("n".repeat(16));
    expect(policy.split("; ")).toEqual([
      "default-src 'none'",
      `script-src 'nonce-${"n".repeat(16)}'`,
      "style-src 'unsafe-inline'",
      "img-src data: blob:",
      "font-src data: blob:",
      "media-src data: blob:",
      "connect-src 'none'",
      "object-src 'none'",
      "base-uri 'none'",
      "form-action 'none'",
    ]);
    const doc = new DOMParser().parseFromString(frameHtml('a="</script><img src=x>"', "n".repeat(16)), "text/html");
    expect(doc.querySelectorAll("script")).toHaveLength(1);
    expect(doc.querySelector("img")).toBeNull();
    expect(doc.querySelector("script")?.textContent).toBe('a="\\x3C/script><img src=x>"');
  });

  it("runs the built script exactly as the file the policy hashes", () => {
    expect(frameScript.length).toBeGreaterThan(1000);
    expect(escapeScriptText(frameScript)).toBe(frameScript);
    expect(frameScript).not.toMatch(/[\r\0]/);
    const doc = new DOMParser().parseFromString(frameHtml(frameScript, "n".repeat(16)), "text/html");
    expect(doc.querySelector("script")?.textContent).toBe(frameScript);
  });
});

describe("thumbnails in the frame", () => {
  it.each([
    ["no bytes", 0],
    ["more than 16 MiB", PPTX_LIMIT_BYTES + 1],
  ])("refuses %s before making a frame", async (_, size) => {
    await expect(frameThumbnail({ bytes: new ArrayBuffer(size) })).resolves.toEqual({ ok: false, message: "Invalid PPTX size" });
    expect(document.querySelector("iframe")).toBeNull();
  });

  it("gives up on a frame that never answers and takes the frame away", async () => {
    // a script that never takes the port, like a frame whose script the policy blocked
    const result = await frameThumbnail({ bytes: new ArrayBuffer(4) }, { timeoutMs: 20, script: "0" });
    expect(result).toEqual({ ok: false, message: "Thumbnail timed out" });
    expect(document.querySelector("iframe")).toBeNull();
  });

  it("says unavailable once cancelled, and leaves no frame", async () => {
    const stop = new AbortController();
    const pending = frameThumbnail({ bytes: new ArrayBuffer(4), signal: stop.signal }, { script: "0" });
    expect(document.querySelector("iframe[sandbox=allow-scripts]")).not.toBeNull();
    stop.abort();
    await expect(pending).resolves.toEqual({ ok: false, message: "Thumbnail unavailable" });
    expect(document.querySelector("iframe")).toBeNull();
  });
});
