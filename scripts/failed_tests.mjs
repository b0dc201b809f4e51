// failed_tests.mjs SUITE=LOG...: names the failed tests of each suite, with the first line of what
// each said, so that the end of a run's output (all a CI page may show) tells which test failed.
// Reads ctest's "FAILED" list, node's TAP output and Vitest's JSON report (a LOG ending in .json).
import fs from "node:fs";

const LIMIT = 12;
const firstLine = (text) => String(text ?? "").trim().split("\n")[0].slice(0, 240);

export function failedTests(log, text) {
  if (log.endsWith(".json")) {
    const report = JSON.parse(text);
    return report.testResults.flatMap((file) => {
      const failed = file.assertionResults.filter((t) => t.status === "failed");
      if (failed.length === 0 && file.status === "failed") return [`${file.name}: ${firstLine(file.message)}`];
      return failed.map((t) => `${t.fullName}: ${firstLine(t.failureMessages?.[0])}`);
    });
  }
  const names = [];
  // ctest: "  42 - Suite.Name (Failed)" under "The following tests FAILED:"
  const list = text.split(/^The following tests FAILED:$/m)[1];
  if (list) for (const m of list.matchAll(/^\s*\d+ - (\S+) \(([^)]*)\)/gm)) names.push(`${m[1]} (${m[2]})`);
  // node's TAP reporter: "not ok 3 - name", then a YAML block whose "error:" line says why; a TODO
  // test's failure does not fail the run
  const lines = text.split("\n");
  lines.forEach((line, i) => {
    const m = /^\s*not ok \d+ - (.*)$/.exec(line);
    if (!m || /# (?:SKIP|TODO)\b/.test(m[1])) return;
    const block = lines.slice(i + 1, i + 40);
    const at = block.findIndex((l) => /^\s*error: /.test(l));
    let error = at < 0 ? "" : block[at].replace(/^\s*error: /, "");
    // a long message is a YAML block: its text starts on the next line
    if (/^[|>][-+]?$/.test(error.trim())) error = block.slice(at + 1).find((l) => l.trim()) ?? "";
    names.push(error ? `${m[1]}: ${firstLine(error)}` : m[1]);
  });
  return names;
}

function main(pairs) {
  for (const pair of pairs) {
    const at = pair.indexOf("=");
    const suite = pair.slice(0, at);
    const log = pair.slice(at + 1);
    if (!fs.existsSync(log)) continue;
    const names = failedTests(log, fs.readFileSync(log, "utf8"));
    if (names.length === 0) continue;
    console.log(`${suite}: ${names.length} failed`);
    for (const name of names.slice(0, LIMIT)) console.log("  " + name);
    if (names.length > LIMIT) console.log(`  … and ${names.length - LIMIT} more, in the suite's log above`);
  }
}

if (import.meta.url === `file://${process.argv[1]}`) main(process.argv.slice(2));
