import type { Plugin } from "vite";
export function cfbExports(): Plugin;
