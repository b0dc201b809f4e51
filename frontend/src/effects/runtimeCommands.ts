// The runtime manager's core commands the effects call, bound to the bridge once.
import type { RuntimeOptions } from "./runtimeOptions";
import type { MemberName } from "../bridge/bridge";

type Call = (payload: unknown) => Promise<unknown>;

export interface RuntimeCommands {
  status(options: RuntimeOptions): Promise<unknown>;
  checkUpdate(options: RuntimeOptions): Promise<unknown>;
  installUpdate(payload: RuntimeOptions & { startAfterInstall: boolean }): Promise<unknown>;
  syncLocalBuild(options: RuntimeOptions): Promise<unknown>;
  start(options: RuntimeOptions): Promise<unknown>;
  stop(options: RuntimeOptions): Promise<unknown>;
}

const MEMBERS = {
  status: "getRuntimeManagerStatus",
  checkUpdate: "checkRuntimeUpdate",
  installUpdate: "installRuntimeUpdate",
  syncLocalBuild: "syncRuntimeLocalBuild",
  start: "startRuntime",
  stop: "stopRuntime",
} as const;

/** `lookup` finds a bridge member by name; a missing one rejects like a failed command. */
export function bridgeRuntimeCommands(lookup: (name: MemberName) => Call | undefined): RuntimeCommands {
  const bind = (name: MemberName): Call => (payload) => {
    const fn = lookup(name);
    return fn ? Promise.resolve(fn(payload)) : Promise.reject(new Error("Доступно в приложении Velquin Desktop"));
  };
  return Object.fromEntries(Object.entries(MEMBERS).map(([key, name]) => [key, bind(name)])) as unknown as RuntimeCommands;
}
