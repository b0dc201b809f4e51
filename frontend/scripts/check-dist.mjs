// The pages run under a policy that allows only the hashed script files: no inline scripts.
import { readFileSync, readdirSync } from "node:fs";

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
