// The front end's layers, lowest first; docs/frontend-layers.md says what each holds and why it sits where it does.
// A file may import from its own layer or a lower one, never a higher one, and no import may close a circle.
const LAYERS = [
  ["foundation", ["platform", "i18n", "storage", "documents", "icons"]],
  ["bridge", ["bridge", "boot", "notifications", "shell"]],
  ["stores", ["records", "settings", "design", "draw", "notes", "layout", "orb"]],
  ["model", ["model"]],
  ["agent", ["agent", "attachments"]],
  ["tools", ["tools"]],
  ["chat", ["chat"]],
  ["state", ["context", "effects", "sidebar"]],
  ["views", ["ui", "main.tsx"]],
];

const pathOf = (folders) => `^src/(${folders.map((f) => f.replace(".", "\\.")).join("|")})(/|$)`;
// Tests may put pieces of several layers together, and they are imported by nothing.
const TESTS = "\\.test\\.tsx?$";

const upward = LAYERS.slice(0, -1).map(([name, folders], i) => ({
  name: `layer-${name}`,
  comment: `${name} (${folders.join(", ")}) may not import from a higher layer`,
  severity: "error",
  from: { path: pathOf(folders), pathNot: TESTS },
  to: { path: pathOf(LAYERS.slice(i + 1).flatMap(([, f]) => f)) },
}));

module.exports = {
  forbidden: [
    ...upward,
    {
      name: "no-circular",
      comment: "files that import each other, even for types only: move what both need into a lower file",
      severity: "error",
      from: {},
      to: { circular: true },
    },
    {
      name: "layer-unknown",
      comment: "every folder of src/ belongs to a layer: add a new one to LAYERS and to docs/frontend-layers.md",
      severity: "error",
      from: { path: "^src/", pathNot: [pathOf(LAYERS.flatMap(([, f]) => f)), "^src/[^/]+\\.d\\.ts$"] },
      to: {},
    },
  ],
  options: {
    tsConfig: { fileName: "tsconfig.json" },
    // type-only imports are dependencies too: they tie the files together for every reader and tool
    tsPreCompilationDeps: true,
    doNotFollow: { path: "node_modules" },
    exclude: { path: "^(node_modules|dist)/" },
    reporterOptions: { text: { highlightFocused: true } },
  },
};
