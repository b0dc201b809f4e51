// The skip check reads each suite's own report form and fails on a skip the allowed list does not explain.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

const script = path.join(path.dirname(new URL(import.meta.url).pathname), "../../scripts/check_skips.mjs");

function run(allowed, logs) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "skips-"));
  fs.writeFileSync(path.join(dir, "allowed.tsv"), allowed);
  const pairs = Object.entries(logs).map(([suite, [name, text]]) => {
    fs.writeFileSync(path.join(dir, name), text);
    return suite + "=" + path.join(dir, name);
  });
  try {
    return { code: 0, out: execFileSync("node", [script, path.join(dir, "allowed.tsv"), ...pairs], { encoding: "utf8" }) };
  } catch (error) {
    return { code: error.status, out: String(error.stdout) + String(error.stderr) };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const ctest = "100% tests passed\nThe following tests did not run:\n\t 12 - Mail.Listing (Skipped)\n\t 40 - Tray.StandIn (Skipped)\n";
const tap = "ok 1 - opens\n    ok 2 - runs a turn # SKIP the Codex CLI is not installed\n";
const todo = "not ok 1 - reads mail # TODO the server is not written yet\nok 2 - sends # TODO later\n";
const vitest = JSON.stringify({ testResults: [{ assertionResults: [{ fullName: "reader reads", status: "passed" }, { fullName: "reader later", status: "skipped" }] }] });

test("each report form's skips are found, and only unexplained ones fail", () => {
  const cases = [
    { name: "every skip explained", allowed: "native\tMail.Listing\tx\nnative\tTray.StandIn\ty\n", logs: { native: ["n.log", ctest] }, code: 0, lines: [] },
    { name: "a ctest skip without a reason", allowed: "native\tTray.StandIn\ty\n", logs: { native: ["n.log", ctest] }, code: 1, lines: ["native: Mail.Listing"] },
    { name: "a TAP skip", allowed: "", logs: { e2e: ["e.log", tap] }, code: 1, lines: ["e2e: runs a turn"] },
    { name: "a TAP TODO, failing or not", allowed: "", logs: { e2e: ["e.log", todo] }, code: 1, lines: ["e2e: reads mail", "e2e: sends"] },
    { name: "a Vitest skip", allowed: "", logs: { front: ["f.json", vitest] }, code: 1, lines: ["front: reader later"] },
    { name: "an entry counts for its own suite only", allowed: "e2e\tMail.Listing\tx\nnative\tTray.StandIn\ty\n", logs: { native: ["n.log", ctest] }, code: 1, lines: ["native: Mail.Listing"] },
    { name: "no skips at all", allowed: "", logs: { native: ["n.log", "100% tests passed\n"], e2e: ["e.log", "ok 1 - opens\n"] }, code: 0, lines: [] },
  ];
  for (const c of cases) {
    const { code, out } = run(c.allowed, c.logs);
    assert.equal(code, c.code, c.name + ": " + out);
    for (const line of c.lines) assert.match(out, new RegExp("  " + line), c.name);
  }
});

test("an allowed entry must give its reason", () => {
  const { code, out } = run("native\tMail.Listing\n", { native: ["n.log", ctest] });
  assert.notEqual(code, 0);
  assert.match(out, /needs a suite, a test and a reason/);
});
