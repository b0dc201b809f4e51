import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { frameScript } from "./scripts/frameScript";
import { drawAssets } from "./scripts/drawAssets.mjs";
import { cfbExports } from "./scripts/cfbExports.mjs";
import { compileHints } from "./scripts/compileHints.mjs";

export default defineConfig({
  plugins: [react(), frameScript(), drawAssets(), cfbExports(), compileHints()],
  // the document reader's worker is bundled apart, with only these
  worker: { plugins: () => [cfbExports()] },
  base: "/",
  // The program's version comes from the VERSION file at the top of the tree (see src/boot/site.ts).
  // The browser tabs' page inspector is the core's own script file, taken in as text (`?raw`).
  server: { fs: { allow: [".", "../VERSION", "../src/browser/inspector.js"] } },
  build: {
    outDir: "dist",
    target: "es2020",
    // the page runs under a script policy of hashes: no inline preload helper
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    sourcemap: false,
    // Names are shortened but the code is not rewritten: the compressor turns a library's copied
    // rest arguments into `[...arguments].slice(n)`, which made every DOM read of the HTML
    // sanitiser allocate, and opening a large note cost twice the time.
    rolldownOptions: { output: { minify: { compress: false, mangle: true } } },
  },
  test: {
    environment: "jsdom",
    // The limits only catch a hang: beside the other suites a heavy component test takes seconds.
    testTimeout: 60_000,
    hookTimeout: 60_000,
    include: ["src/**/*.test.ts", "src/**/*.test.tsx", "scripts/**/*.test.ts"],
    setupFiles: ["./vitest.setup.ts"],
    // a test of what a long loop keeps in memory collects the garbage itself
    execArgv: ["--expose-gc"],
  },
});
