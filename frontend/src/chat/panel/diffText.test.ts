import { describe, expect, it } from "vitest";
import { diffLines } from "./diffText";

describe("diff lines", () => {
  it("tells a removed line that starts with dashes from a file header, inside a hunk and out", () => {
    const text = [
      "diff --git a/x b/x",
      "index 1..2 100644",
      "--- a/x",
      "+++ b/x",
      "@@ -1,3 +1,3 @@",
      "--- a rule in markdown",
      "+++ said twice",
      " same",
      "diff --git a/y b/y",
      "new file mode 100644",
      "--- /dev/null",
      "+++ b/y",
      "@@ -0,0 +1 @@",
      "+y",
      "\\ No newline at end of file",
    ].join("\n");
    expect(diffLines(text).map((l) => l.kind)).toEqual([
      "head", "head", "head", "head", "hunk", "removed", "added", "context",
      "head", "head", "head", "head", "hunk", "added", "context",
    ]);
  });

  it("keeps an empty line in the middle and drops only the final line break", () => {
    expect(diffLines("@@ -1 +1 @@\n+a\n\n-b\n")).toEqual([
      { kind: "hunk", text: "@@ -1 +1 @@" },
      { kind: "added", text: "+a" },
      { kind: "context", text: "" },
      { kind: "removed", text: "-b" },
    ]);
  });
});
