// The pages run under a policy that allows only the hashed script files: no inline scripts.
import { readFileSync } from "node:fs";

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
