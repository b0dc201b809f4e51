// The lines of a git diff as the Changes tab colours them.

export type DiffLineKind = "added" | "removed" | "hunk" | "head" | "context";

export interface ShownDiffLine {
  kind: DiffLineKind;
  text: string;
}

const HEAD = /^(diff --git |index |new file mode |deleted file mode |old mode |new mode |similarity index |rename from |rename to |Binary files |\+\+\+ |--- )/;

/** Each line with its kind; the file headers ("+++ b/x", "--- a/x") are not added or removed lines. */
export function diffLines(text: string): ShownDiffLine[] {
  const lines = text.endsWith("\n") ? text.slice(0, -1).split("\n") : text.split("\n");
  let inHunk = false;
  return lines.map((line) => {
    if (line.startsWith("@@")) {
      inHunk = true;
      return { kind: "hunk", text: line };
    }
    if (line.startsWith("diff --git ")) inHunk = false;
    if (!inHunk && HEAD.test(line)) return { kind: "head", text: line };
    if (line.startsWith("+")) return { kind: "added", text: line };
    if (line.startsWith("-")) return { kind: "removed", text: line };
    return { kind: "context", text: line };
  });
}
