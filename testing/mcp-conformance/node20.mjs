// node --import ./node20.mjs <runner>: the runner on Node 20 (see node20-hook.mjs).
import { register } from "node:module";

const [major] = process.versions.node.split(".").map(Number);
if (major < 22) register("./node20-hook.mjs", import.meta.url);
