import type { RuntimeCommands } from "./runtimeCommands";
import type { RuntimeOptions } from "./runtimeOptions";

export interface ReleaseOutcome {
  updated: boolean;
  version: string | null;
  previousVersion: string | null;
  answer: unknown;
}

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : {});
const text = (v: unknown) => (typeof v === "string" && v ? v : null);

const VERSION = /^v?(\d+)\.(\d+)\.(\d+)$/;

/** A version the runtime reports, when it reads as three dot-separated numbers. */
export function readVersion(value: unknown): string | null {
  if (typeof value !== "string") return null;
  const m = VERSION.exec(value.trim());
  return m ? `${m[1]}.${m[2]}.${m[3]}` : null;
}

function versionParts(value: string): number[] | null {
  const parts = value.trim().replace(/^v/, "").split(".").map((p) => (/^\d+$/.test(p) ? Number(p) : NaN));
  return parts.some((n) => Number.isNaN(n)) ? null : parts;
}

/** Number by number; a text that is not a version is never newer. */
export function isNewerVersion(candidate: unknown, installed: string): boolean {
  const a = typeof candidate === "string" ? versionParts(candidate) : null;
  const b = versionParts(installed);
  if (!a || !b) return false;
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const x = a[i] ?? 0;
    const y = b[i] ?? 0;
    if (x !== y) return x > y;
  }
  return false;
}

export function runtimeBusy(system: unknown): boolean {
  const s = obj(system);
  if (s.engine_state === "loading" || s.engine_state === "generating") return true;
  return typeof s.queue_depth === "number" && s.queue_depth > 0;
}

export function variantSwitchDue(check: Obj, installed: string | null): boolean {
  const norm = (v: unknown) => readVersion(v) ?? text(v);
  if (!installed || norm(check.runtimeVersion) !== norm(installed)) return false;
  if (check.autoFallbackActive === true) return false;
  const variant = text(check.variant);
  const installedVariant = text(check.installedVariant);
  return !!variant && !!installedVariant && variant !== installedVariant;
}

export interface ReleaseCheckDeps {
  commands: RuntimeCommands;
  /** The first install of a missing runtime (joined when one already runs). */
  firstInstall(options: RuntimeOptions): Promise<unknown>;
  log?: (...items: unknown[]) => void;
}

const notUpdated = (answer: unknown): ReleaseOutcome => ({ updated: false, version: null, previousVersion: null, answer });

async function syncLocalBuild(deps: ReleaseCheckDeps, options: RuntimeOptions, log: (...i: unknown[]) => void) {
  try {
    const answer = await deps.commands.syncLocalBuild(options);
    const a = obj(answer);
    if (a.updated !== true) return notUpdated(answer);
    return { updated: true, version: text(obj(obj(a.status).system).version), previousVersion: null, answer };
  } catch (error) {
    log("[runtime] local build:", error);
    return null;
  }
}

/** Installs or updates the runtime when it is due; a status failure is left to the caller. */
export async function checkRuntimeRelease(
  deps: ReleaseCheckDeps,
  options: RuntimeOptions,
  allowReleases: boolean,
): Promise<ReleaseOutcome | null> {
  const log = deps.log ?? ((...items: unknown[]) => console.warn(...items));
  if (options.localBuildDir) return syncLocalBuild(deps, options, log);

  const first = obj(await deps.commands.status(options));
  if (first.binaryFound === false && first.system == null) {
    await deps.firstInstall(options);
    return null;
  }
  if (!allowReleases) return null;

  const check = obj(await deps.commands.checkUpdate(options));
  if (check.updateAvailable !== true) return null;

  const status = obj(await deps.commands.status(options));
  const installed = readVersion(obj(status.system).version) ?? text(check.installedVersion);
  if (text(check.binaryPath) && !installed) return null;
  const switchDue = variantSwitchDue(check, installed);
  if (installed && !switchDue && !isNewerVersion(check.runtimeVersion, installed)) return null;
  if (runtimeBusy(status.system)) return null;

  try {
    const answer = await deps.commands.installUpdate({ ...options, startAfterInstall: status.system != null });
    const release = obj(obj(answer).release);
    return {
      updated: true,
      version: text(release.runtimeVersion) ?? text(check.runtimeVersion),
      previousVersion: installed,
      answer,
    };
  } catch (error) {
    log("[runtime] release update:", error);
    return null;
  }
}

export function updateNotice(outcome: ReleaseOutcome): { title: string; description: string } {
  const title = outcome.version ? `Runtime обновлён до ${outcome.version}` : "Runtime обновлён";
  const description = outcome.previousVersion
    ? `Было ${outcome.previousVersion}. Модели загружаются уже новым движком.`
    : "Модели загружаются уже новым движком.";
  return { title, description };
}
