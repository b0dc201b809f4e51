// The chunks a question goes through, from Enter to the first word, are compiled whole as the page
// loads them, on the browser's streaming thread, instead of function by function as a new account's
// first question first calls them on the page's own thread. V8 reads the hint from the script's
// first line; other engines take it as a comment.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

export const HINT = "//# allFunctionsCalledOnLoad\n";

// Modules whose chunk is on a question's road; the entry chunk is always.
const ROAD = [
  "src/ui/Workspace.tsx",
  "src/chat/session/sessionController.ts",
  "src/agent/kernelRunClient.ts",
  "src/agent/toolRegistry.ts",
  "src/agent/agentTurn.ts",
];

function onQuestionRoad(chunk) {
  return chunk.isEntry || chunk.moduleIds.some((id) => ROAD.some((m) => id.endsWith(m)));
}

export function compileHints() {
  return {
    name: "velquin-compile-hints",
    apply: "build",
    // on the files as written: the build puts its import map in front of a chunk's code after the
    // plugins have seen the bundle
    writeBundle(options, bundle) {
      for (const out of Object.values(bundle)) {
        if (out.type !== "chunk" || !onQuestionRoad(out)) continue;
        const file = join(options.dir, out.fileName);
        const code = readFileSync(file, "utf8");
        if (!code.startsWith(HINT)) writeFileSync(file, HINT + code);
      }
    },
  };
}
