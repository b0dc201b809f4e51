import { getSettingPath } from "../settings/settings";

export interface RuntimeOptions {
  baseUrl: unknown;
  modelsDir: unknown;
  contextLength: unknown;
  idleTimeoutSeconds: number;
  logLevel: unknown;
  memoryGuard: unknown;
  compute: unknown;
  exposeToNetwork: unknown;
  channel: unknown;
  manifestBaseUrl: unknown;
  localBuildDir?: string;
}

function idleSeconds(minutes: unknown): number {
  const value = typeof minutes === "number" && Number.isFinite(minutes) ? minutes : 10;
  return Math.round(value * 60);
}

export function runtimeOptions(settings: unknown): RuntimeOptions {
  const get = (key: string) => getSettingPath(settings, `runtime.${key}`);
  const options: RuntimeOptions = {
    baseUrl: get("baseUrl"),
    modelsDir: get("modelsDir"),
    contextLength: get("contextLength"),
    idleTimeoutSeconds: idleSeconds(get("idleUnloadMinutes")),
    logLevel: get("logLevel"),
    memoryGuard: get("memoryGuard"),
    compute: get("compute"),
    exposeToNetwork: get("exposeToNetwork"),
    channel: get("updateChannel"),
    manifestBaseUrl: get("manifestBaseUrl"),
  };
  const localBuildDir = typeof get("localBuildDir") === "string" ? (get("localBuildDir") as string).trim() : "";
  if (localBuildDir) options.localBuildDir = localBuildDir;
  return options;
}

const FIELDS: ReadonlyArray<keyof RuntimeOptions> = [
  "baseUrl",
  "modelsDir",
  "contextLength",
  "idleTimeoutSeconds",
  "logLevel",
  "memoryGuard",
  "compute",
  "exposeToNetwork",
  "channel",
  "manifestBaseUrl",
  "localBuildDir",
];

export function sameRuntimeOptions(a: RuntimeOptions | null, b: RuntimeOptions | null): boolean {
  if (!a || !b) return a === b;
  return FIELDS.every((key) => Object.is(a[key], b[key]));
}
