// failed_tests.mjs SUITE=LOG...: names the failed tests of each suite, with the first line of what
// each said, so that the end of a run's output (all a CI page may show) tells which test failed.
// Reads ctest's "FAILED" list, node's TAP output and Vitest's JSON report (a LOG ending in .json).
import fs from "node:fs";

const LIMIT = 12;
const FAILURE_LINES = 12;
const firstLine = (text) => String(text ?? "").trim().split("\n")[0].slice(0, 240);

// The first failures a gtest test printed under ctest's --output-on-failure: each "file:line:
// Failure" with the lines that say what differed, up to the next test's line.
function gtestFailures(lines, name) {
  const start = lines.findIndex((l) => /Test +#\d+: /.test(l) && l.includes(`: ${name} `));
  if (start < 0) return [];
  const out = [];
  for (let i = start + 1; i < lines.length && out.length < FAILURE_LINES; i++) {
    if (/^\s*\d+\/\d+ Test +#\d+:/.test(lines[i])) break;
    if (!/: Failure$/.test(lines[i])) continue;
    for (let j = i; j < lines.length && j < i + 6 && out.length < FAILURE_LINES; j++) {
      if (j > i && (/: Failure$/.test(lines[j]) || /^\[ /.test(lines[j]))) break;
      out.push(lines[j].slice(0, 240));
    }
  }
  return out;
}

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
  const lines = text.split("\n");
  // ctest: "  42 - Suite.Name (Failed)" under "The following tests FAILED:"
  const list = text.split(/^The following tests FAILED:$/m)[1];
  if (list) {
    for (const m of list.matchAll(/^\s*\d+ - (\S+) \(([^)]*)\)/gm)) {
      const said = gtestFailures(lines, m[1]);
      names.push([`${m[1]} (${m[2]})`, ...said.map((l) => "  " + l)].join("\n"));
    }
  }
  // node's TAP reporter: "not ok 3 - name", then a YAML block whose "error:" line says why; a TODO
  // test's failure does not fail the run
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
    for (const name of names.slice(0, LIMIT)) console.log(name.replace(/^/gm, "  "));
    if (names.length > LIMIT) console.log(`  … and ${names.length - LIMIT} more, in the suite's log above`);
  }
}

if (import.meta.url === `file://${process.argv[1]}`) main(process.argv.slice(2));
