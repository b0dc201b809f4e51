// The whiteboard editor loads its fonts by address at run time. The page may load fonts only from
// its own origin, so the build ships them under /draw-assets/ (the editor is told that path). The
// CJK family is left out: it alone is 13 MB, and a missing font falls back to the system's.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";

const SKIPPED = new Set(["Xiaolai"]);

function files(dir, prefix = "") {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path, `${prefix}${name}/`) : [`${prefix}${name}`];
  });
}

export function drawAssets() {
  let root = ".";
  return {
    name: "velquin-draw-assets",
    apply: "build",
    configResolved(config) {
      root = config.root;
    },
    generateBundle() {
      const fonts = join(root, "node_modules/@excalidraw/excalidraw/dist/prod/fonts");
      for (const file of files(fonts)) {
        if (SKIPPED.has(file.split("/")[0])) continue;
        this.emitFile({ type: "asset", fileName: `draw-assets/fonts/${file}`, source: readFileSync(join(fonts, file)) });
      }
    },
  };
}
