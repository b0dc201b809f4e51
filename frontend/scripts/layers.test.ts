// The layer check run on a small tree of its own: an import up a layer, a circle of type-only imports and a
// folder in no layer must each fail it, while a test file may reach any layer.
import { execFile } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { promisify } from "node:util";
import { afterAll, describe, expect, it } from "vitest";

const frontend = resolve(__dirname, "..");
const root = mkdtempSync(join(tmpdir(), "layers-"));
afterAll(() => rmSync(root, { recursive: true, force: true }));

const files: Record<string, string> = {
  "tsconfig.json": JSON.stringify({ compilerOptions: { module: "ESNext", moduleResolution: "bundler", jsx: "react-jsx" } }),
  "src/storage/keys.ts": "export const KEY = 'k';\n",
  "src/model/client.ts": "import { KEY } from '../storage/keys';\nimport { view } from '../chat/view';\nexport const client = KEY + view;\n",
  "src/model/client.test.ts": "import { Page } from '../ui/Page';\nexport const seen = Page;\n",
  "src/chat/view.ts": "export const view = 'v';\n",
  "src/ui/Page.ts": "import { view } from '../chat/view';\nexport const Page = view;\n",
  "src/agent/run.ts": "import type { Step } from './step';\nexport interface Run { step?: Step }\n",
  "src/agent/step.ts": "import type { Run } from './run';\nexport interface Step { run?: Run }\n",
  "src/stray/odd.ts": "import { KEY } from '../storage/keys';\nexport const odd = KEY;\n",
};
for (const [name, text] of Object.entries(files)) {
  mkdirSync(dirname(join(root, name)), { recursive: true });
  writeFileSync(join(root, name), text);
}

interface Violation { rule: { name: string }; from: string; to: string }

async function violations(): Promise<Violation[]> {
  const bin = join(frontend, "node_modules/.bin/depcruise");
  const args = ["src", "--config", join(frontend, ".dependency-cruiser.cjs"), "--output-type", "json"];
  // the check exits non-zero on a violation; its report is on stdout either way
  const out = await promisify(execFile)(bin, args, { cwd: root }).catch((e: { stdout: string }) => e);
  return JSON.parse(out.stdout).summary.violations;
}

describe("the layer check", () => {
  it("fails each fault once, and lets tests and downward imports be", async () => {
    // a circle is reported at one of its imports, whichever the walk meets first
    const found = (await violations()).map((v) => v.rule.name === "no-circular"
      ? `no-circular ${[v.from, v.to].sort().join(" ")}`
      : `${v.rule.name} ${v.from} -> ${v.to}`).sort();
    expect(found).toEqual([
      "layer-model src/model/client.ts -> src/chat/view.ts",
      "layer-unknown src/stray/odd.ts -> src/storage/keys.ts",
      "no-circular src/agent/run.ts src/agent/step.ts",
    ]);
  }, 120_000);
});
