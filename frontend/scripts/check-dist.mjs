// The pages run under a policy that allows only the hashed script files: no inline scripts.
import { readFileSync, readdirSync } from "node:fs";
import { HINT } from "./compileHints.mjs";

const html = readFileSync(new URL("../dist/index.html", import.meta.url), "utf8");
const inline = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)].filter(
  ([, attrs, body]) => !/\bsrc=/.test(attrs) || body.trim() !== "",
);
if (inline.length) {
  console.error("dist/index.html has an inline script; the content security policy would block it");
  process.exit(1);
}
if (/\son[a-z]+\s*=/i.test(html)) {
  console.error("dist/index.html has an inline event handler");
  process.exit(1);
}

// The presentation frame runs its script inline; the policy allows it by the hash of this file,
// so the file must be text the HTML parser keeps unchanged.
const frames = readdirSync(new URL("../dist/assets/", import.meta.url)).filter((n) => /^presentation-frame-[0-9a-f]{8}\.js$/.test(n));
if (frames.length !== 1) {
  console.error(`dist/assets should hold one presentation frame script, not ${frames.length}`);
  process.exit(1);
}
const frame = readFileSync(new URL(`../dist/assets/${frames[0]}`, import.meta.url), "utf8");
if (/<\/script|<!--|[\r\0]/i.test(frame)) {
  console.error(`dist/assets/${frames[0]} would change between <script> tags`);
  process.exit(1);
}

// The HTML sanitiser reads every node of a note through small wrappers: written as copies of
// `arguments` by the minifier, they allocate on each read and a large note opens at half speed.
const scripts = readdirSync(new URL("../dist/assets/", import.meta.url)).filter((n) => n.endsWith(".js"));
const sanitiser = scripts.map((n) => [n, readFileSync(new URL(`../dist/assets/${n}`, import.meta.url), "utf8")]).filter(([, text]) => text.includes("uponSanitizeAttribute"));
if (!sanitiser.length) {
  console.error("dist/assets holds no HTML sanitiser");
  process.exit(1);
}
for (const [name, text] of sanitiser) {
  if (text.includes("[...arguments]")) {
    console.error(`dist/assets/${name}: the minifier rewrote the HTML sanitiser's argument handling into array copies`);
    process.exit(1);
  }
}

// A new account's first question runs code the page has not called yet: the chunks on its road
// are compiled as they load only while their first line holds the hint.
const entry = /<script\b[^>]*\bsrc="\/assets\/([^"]+\.js)"/.exec(html)?.[1];
const road = [entry, scripts.find((n) => n.startsWith("kernelRunClient-"))];
for (const name of road) {
  if (!name || !readFileSync(new URL(`../dist/assets/${name}`, import.meta.url), "utf8").startsWith(HINT)) {
    console.error(`dist/assets/${name ?? "(the entry script)"} lost its compile hint: the first question would compile its code as it runs`);
    process.exit(1);
  }
}
