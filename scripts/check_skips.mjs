// check_skips.mjs ALLOWED SUITE=LOG...: fails when a suite's log names a skipped test that ALLOWED does
// not list for that suite with a reason. Reads ctest's "did not run" list, node's TAP output and
// Vitest's JSON report (a LOG ending in .json).
import fs from "node:fs";

function allowedSkips(file) {
  const allowed = new Map();
  for (const line of fs.readFileSync(file, "utf8").split("\n")) {
    if (!line.trim() || line.startsWith("#")) continue;
    const [suite, test, reason] = line.split("\t");
    if (!suite || !test || !reason?.trim()) throw new Error(`${file}: a line needs a suite, a test and a reason: ${line}`);
    allowed.set(suite + "\t" + test, reason);
  }
  return allowed;
}

export function skippedTests(log, text) {
  if (log.endsWith(".json")) {
    const report = JSON.parse(text);
    return report.testResults.flatMap((file) =>
      file.assertionResults.filter((t) => ["skipped", "pending", "todo"].includes(t.status)).map((t) => t.fullName));
  }
  const names = [];
  // ctest: "  42 - Suite.Name (Skipped)" under "The following tests did not run:"
  for (const m of text.matchAll(/^\s*\d+ - (\S+) \(Skipped\)\s*$/gm)) names.push(m[1]);
  // node's TAP reporter (scripts/test.sh pins it): "ok 3 - name # SKIP reason"; a TODO test runs but
  // its failure passes, so it counts as a skip too
  for (const m of text.matchAll(/^\s*(?:not )?ok \d+ - (.*?) # (?:SKIP|TODO)\b.*$/gm)) names.push(m[1]);
  return names;
}

function main([allowedFile, ...pairs]) {
  const allowed = allowedSkips(allowedFile);
  const unexplained = [];
  for (const pair of pairs) {
    const at = pair.indexOf("=");
    const suite = pair.slice(0, at);
    const log = pair.slice(at + 1);
    if (!fs.existsSync(log)) continue;
    for (const name of skippedTests(log, fs.readFileSync(log, "utf8"))) {
      if (!allowed.has(suite + "\t" + name)) unexplained.push(`${suite}: ${name}`);
    }
  }
  if (unexplained.length === 0) return 0;
  console.log(`skipped, and not named with a reason in ${allowedFile}:`);
  for (const line of unexplained) console.log("  " + line);
  return 1;
}

if (import.meta.url === `file://${process.argv[1]}`) process.exitCode = main(process.argv.slice(2));
