// The end of a failed run names its failed tests from each suite's own report form.
import assert from "node:assert/strict";
import { test } from "node:test";
import { failedTests } from "../../scripts/failed_tests.mjs";

const ctest = [
  "95% tests passed, 2 tests failed out of 40",
  "The following tests did not run:",
  "\t 12 - Mail.Listing (Skipped)",
  "The following tests FAILED:",
  "\t 31 - script.desktop_browser_bounds (Failed)",
  "\t 38 - Store.Slow (Timeout)",
  "Errors while running CTest",
].join("\n");
// ctest's --output-on-failure: a gtest test's own lines sit under its "Test #N:" line.
const gtest = [
  "324/40 Test #30: Codex.Starts ...........   Passed    0.20 sec",
  "325/40 Test #31: Codex.Hostile ..........***Failed    3.10 sec",
  "Note: Google Test filter = Codex.Hostile",
  "[ RUN      ] Codex.Hostile",
  "/src/tests/codex/hostile_test.cpp:80: Failure",
  "Expected equality of these values:",
  "  message",
  "    Which is: \"stopped\\nError: write EPIPE\"",
  "Google Test trace:",
  "/src/tests/codex/hostile_test.cpp:58: one byte more",
  "[  FAILED  ] Codex.Hostile (3100 ms)",
  "326/40 Test #32: Codex.Other ............***Failed    0.10 sec",
  "/src/tests/codex/other_test.cpp:9: Failure",
  "Value of: ok",
  "The following tests FAILED:",
  "\t 31 - Codex.Hostile (Failed)",
].join("\n");
const tap = [
  "ok 1 - opens",
  "# Subtest: a chat",
  "    not ok 2 - keeps the words",
  "      ---",
  "      duration_ms: 12",
  "      error: 'Expected values to be strictly equal:\\n\\n1 !== 2'",
  "      ...",
  "    not ok 3 - answers it",
  "      ---",
  "      error: |-",
  "        Expected values to be strictly deep-equal:",
  "        + actual - expected",
  "not ok 5 - reads mail # TODO the server is not written yet",
  "not ok 4 - a chat",
].join("\n");
const vitest = JSON.stringify({
  testResults: [
    { name: "/f/a.test.ts", status: "failed", assertionResults: [
      { fullName: "reader reads", status: "passed" },
      { fullName: "reader waits", status: "failed", failureMessages: ["Error: Test timed out in 5000ms.\n    at x"] },
    ] },
    { name: "/f/b.test.ts", status: "failed", message: "Failed to load url ./gone\nmore", assertionResults: [] },
    { name: "/f/c.test.ts", status: "passed", assertionResults: [{ fullName: "c", status: "passed" }] },
  ],
});

test("each report form's failures are named, with the first line of why", () => {
  const cases = [
    { log: "n.log", text: ctest, want: ["script.desktop_browser_bounds (Failed)", "Store.Slow (Timeout)"] },
    { log: "e.log", text: tap, want: ["keeps the words: 'Expected values to be strictly equal:\\n\\n1 !== 2'", "answers it: Expected values to be strictly deep-equal:", "a chat"] },
    { log: "f.json", text: vitest, want: ["reader waits: Error: Test timed out in 5000ms.", "/f/b.test.ts: Failed to load url ./gone"] },
    { log: "n.log", text: gtest, want: [[
      "Codex.Hostile (Failed)",
      "  /src/tests/codex/hostile_test.cpp:80: Failure",
      "  Expected equality of these values:",
      "    message",
      "      Which is: \"stopped\\nError: write EPIPE\"",
      "  Google Test trace:",
      "  /src/tests/codex/hostile_test.cpp:58: one byte more",
    ].join("\n")] },
    { log: "n.log", text: "100% tests passed\nok 1 - opens\n", want: [] },
  ];
  for (const c of cases) assert.deepEqual(failedTests(c.log, c.text), c.want, c.log);
});
