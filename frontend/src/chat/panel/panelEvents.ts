// The core's events that the tool tabs follow, as a listener that can be removed at once.
import { member } from "../../bridge/bridge";

type Unsubscribe = () => void;
export type PanelEvent = "onTerminalOutput" | "onTerminalExit" | "onTestsOutput" | "onTestsExit";

export function subscribe(name: PanelEvent, handler: (p: Record<string, unknown>) => void): Unsubscribe {
  const on = member(name) as ((h: (p: unknown) => void) => Promise<Unsubscribe>) | undefined;
  if (!on) return () => undefined;
  // removed before the host answered: the listener goes once it is there
  const pending = Promise.resolve(on((p) => handler((p ?? {}) as Record<string, unknown>))).catch(() => () => undefined);
  return () => void pending.then((un) => un?.());
}
