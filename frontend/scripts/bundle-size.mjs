// Size of what the core embeds: every file of dist, raw and brotli-compressed.
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const dist = new URL("../dist/", import.meta.url).pathname;
const walk = (dir) =>
  readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? walk(join(dir, e.name)) : [join(dir, e.name)]));

let raw = 0;
let brotli = 0;
for (const file of walk(dist)) {
  const bytes = readFileSync(file);
  const packed = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } });
  raw += bytes.length;
  brotli += packed.length;
  console.log(`${file.slice(dist.length).padEnd(36)} ${String(bytes.length).padStart(8)} ${String(packed.length).padStart(8)}`);
}
console.log(`${"total".padEnd(36)} ${String(raw).padStart(8)} ${String(brotli).padStart(8)}`);
