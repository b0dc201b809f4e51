import type { Plugin } from "vite";
export function drawAssets(): Plugin;
