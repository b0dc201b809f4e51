// The keep-awake guard: calls to the core never overlap, and the settings screen sees
// whether one is running and why the last one failed.

export interface DesktopPower {
  available: boolean;
  pending: boolean;
  error: string | null;
}

export const KEEP_AWAKE_UNCONFIRMED = "ОС не подтвердила изменение защиты от сна.";

export interface KeepAwakeDeps {
  /** The bridge's `setKeepAwake`, or nothing outside the application. */
  call: ((enabled: boolean) => Promise<unknown>) | undefined;
  /** Turns the setting back off after a failed switch-on. */
  switchOff(): void;
  onChange(state: DesktopPower): void;
  errorText(error: unknown): string;
}

export interface KeepAwakeQueue {
  request(enabled: boolean): Promise<void>;
  state(): DesktopPower;
}

export function createKeepAwakeQueue(deps: KeepAwakeDeps): KeepAwakeQueue {
  let state: DesktopPower = { available: typeof deps.call === "function", pending: false, error: null };
  let tail: Promise<void> = Promise.resolve();
  let queued = 0;
  const set = (patch: Partial<DesktopPower>) => {
    state = { ...state, ...patch };
    deps.onChange(state);
  };

  const run = async (enabled: boolean) => {
    const call = deps.call;
    if (!call) return;
    if (enabled) set({ error: null });
    try {
      const answer = await call(enabled);
      if (answer !== enabled) throw new Error(KEEP_AWAKE_UNCONFIRMED);
    } catch (error) {
      set({ error: deps.errorText(error) });
      if (enabled) deps.switchOff();
    }
  };

  return {
    state: () => state,
    request(enabled) {
      if (!state.available) return Promise.resolve();
      queued += 1;
      if (!state.pending) set({ pending: true });
      tail = tail.then(() => run(enabled)).finally(() => {
        queued -= 1;
        if (queued === 0) set({ pending: false });
      });
      return tail;
    },
  };
}
