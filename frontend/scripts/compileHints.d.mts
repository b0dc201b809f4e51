import type { Plugin } from "vite";
export const HINT: string;
export function onQuestionRoad(chunk: { isEntry: boolean; moduleIds: string[] }): boolean;
export function compileHints(): Plugin;
