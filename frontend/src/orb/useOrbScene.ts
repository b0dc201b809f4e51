// The scene rules held for the life of a chat view: evaluated on every render, told the signals,
// and woken again when a scene runs out.
import { useEffect, useReducer, useRef } from "react";
import { readJson, writeJson } from "../storage/local";
import { onOrbSignal } from "./orbSignal";
import { OrbSceneRules, type OrbChatState, type OrbScene } from "./sceneRules";

export function useOrbScene(state: OrbChatState): OrbScene | null {
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const rules = useRef<OrbSceneRules | null>(null);
  rules.current ??= new OrbSceneRules({ now: Date.now, random: Math.random, read: (k) => readJson<unknown>(k, null), write: (k, v) => void writeJson(k, v) });
  useEffect(
    () =>
      onOrbSignal((kind, value) => {
        rules.current?.signal(kind, value);
        rerender();
      }),
    [],
  );
  const scene = rules.current.choose(state);
  const wake = rules.current.nextWake();
  useEffect(() => {
    if (wake === null) return;
    const timer = setTimeout(rerender, Math.max(0, wake - Date.now()));
    return () => clearTimeout(timer);
  });
  return scene;
}
