// The presentation frame's script, bundled on its own and taken into the page as text
// ("virtual:presentation-frame"). The build also writes it as a script file of its own, so the
// core's policy lists its hash: the frame inherits that policy and runs the text inline.
import { build, type Plugin } from "vite";
import { escapeScriptText } from "../src/chat/artifacts/frameDocument";

const ID = "virtual:presentation-frame";
const RESOLVED = "\0" + ID;
const ENTRY = "src/documents/presentationFrameScript.ts";

/** The bundle as it can stand inline unchanged, so the text the frame runs is the file the policy hashed. */
export function scriptSafe(code: string): string {
  if (/[\r\0]/.test(code)) throw new Error("frame script: carriage returns and NUL change under the HTML parser");
  return escapeScriptText(code);
}

async function bundle(root: string): Promise<string> {
  const result = await build({
    configFile: false,
    logLevel: "silent",
    publicDir: false,
    build: {
      write: false,
      target: "es2020",
      minify: true,
      lib: { entry: `${root}/${ENTRY}`, formats: ["iife"], name: "velquinPresentationFrame", fileName: () => "frame.js" },
    },
  });
  const outputs = (Array.isArray(result) ? result : [result]).flatMap((r) => ("output" in r ? r.output : []));
  const chunk = outputs.find((o) => o.type === "chunk");
  if (!chunk || chunk.type !== "chunk") throw new Error("frame script: the bundle has no code");
  return scriptSafe(chunk.code.trimEnd());
}

export function frameScript(): Plugin {
  let emit = false;
  let root = ".";
  let code: Promise<string> | null = null;
  return {
    name: "velquin-presentation-frame",
    configResolved(config) {
      emit = config.command === "build";
      root = config.root;
    },
    resolveId(source) {
      return source === ID ? RESOLVED : null;
    },
    async load(id) {
      if (id !== RESOLVED) return null;
      code ??= bundle(root);
      const text = await code;
      if (emit) {
        const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text)));
        const hash = Array.from(digest.slice(0, 4), (b) => b.toString(16).padStart(2, "0")).join("");
        this.emitFile({ type: "asset", fileName: `assets/presentation-frame-${hash}.js`, source: text });
      }
      return `export default ${JSON.stringify(text)};`;
    },
  };
}
