// The assistant figure beside the chat's composer: the chat's state read for the scene rules, the
// figure, and the game in its place while the user plays during an answer.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { parseAgentTextOf } from "../chat/messages/segments";
import { describePhase, type Execution } from "../chat/messages/workStream";
import type { ApprovalQueue } from "../chat/approvals/queue";
import type { ApprovalPayload } from "../chat/approvals/toolExecutor";
import { OrbFigure } from "../orb/OrbFigure";
import { composerRoom, FIELD_SPOTS, type Room } from "../orb/figureMath";
import { OrbRunner } from "../orb/OrbRunner";
import type { OrbChatState, OrbExec, OrbMode } from "../orb/sceneRules";
import { useOrbScene } from "../orb/useOrbScene";

interface Message {
  id: string;
  role: string;
  content: string;
  isError?: boolean;
}

export interface ChatOrbProps {
  mode: OrbMode;
  motion: "system" | "reduced";
  chatId: string | null;
  messages: readonly Message[];
  streaming: boolean;
  phaseStage: string | null;
  questionWaiting: boolean;
  modelId: string | null;
  projectPath: string | null;
  queue: ApprovalQueue<ApprovalPayload>;
}

function useComposerRoom(active: boolean): [React.RefObject<HTMLSpanElement | null>, Room] {
  const anchor = useRef<HTMLSpanElement | null>(null);
  const [room, setRoom] = useState<Room>({ compact: false, spots: FIELD_SPOTS });
  useEffect(() => {
    const composer = anchor.current?.parentElement;
    const area = composer?.parentElement;
    if (!composer || !area || typeof ResizeObserver !== "function") return;
    const measure = () =>
      setRoom((now) => {
        const next = composerRoom(composer.getBoundingClientRect(), area.getBoundingClientRect());
        return now.compact === next.compact && now.spots.join() === next.spots.join() ? now : next;
      });
    const watch = new ResizeObserver(measure);
    watch.observe(composer);
    watch.observe(area);
    measure();
    return () => watch.disconnect();
  }, [active]);
  return [anchor, room];
}

const TAGS = /<velquin-[a-z-]+>[\s\S]*?<\/velquin-[a-z-]+>|<think>[\s\S]*?(<\/think>|$)/g;

// A task's phase or a steering is no command: the figure names it as its activity row does.
function labelled(e: Execution): OrbExec {
  if (e.kind === "phase") return { ...e, label: describePhase(e, true).label };
  if (e.kind === "steering") return { ...e, label: "Уточнение задачи" };
  return e;
}

export function ChatOrb(p: ChatOrbProps) {
  const [playing, setPlaying] = useState(false);
  // one callback for the figure's life: the figure then draws again only when its scene changes,
  // not with every streamed frame of the chat
  const play = useCallback(() => setPlaying(true), []);
  const [anchor, room] = useComposerRoom(p.mode !== "off");
  const approval = useSyncExternalStore(
    (fn) => p.queue.subscribe(fn),
    () => p.queue.current,
  );
  const last = p.messages[p.messages.length - 1];
  const answer = p.streaming && last?.role === "assistant" ? last : null;
  const waitingHere = approval?.payload.chatId === p.chatId;
  const state: OrbChatState = {
    mode: p.mode,
    chatId: p.chatId,
    empty: p.messages.length === 0 && !p.streaming,
    projectPath: p.projectPath,
    streaming: p.streaming,
    phaseStage: p.phaseStage,
    bodyStarted: !!answer && answer.content.replace(TAGS, "").trim() !== "",
    execs: answer ? parseAgentTextOf(answer.id, answer.content).execs.map(labelled) : [],
    awaiting: waitingHere || p.questionWaiting,
    awaitingKind: waitingHere && approval?.payload.preview ? "review" : "permission",
    lastFailed: last?.role === "assistant" && last.isError === true,
    modelId: p.modelId,
  };
  const scene = useOrbScene(state);
  if (p.mode === "off") return null;
  return (
    <>
      <span ref={anchor} hidden />
      {playing ? (
        <OrbRunner streaming={p.streaming} onClose={() => setPlaying(false)} />
      ) : (
        <OrbFigure
          scene={state.empty ? null : scene}
          motion={p.motion}
          compact={room.compact}
          onPlay={p.streaming ? play : undefined}
          spots={scene?.spot?.near === "field" ? FIELD_SPOTS : room.spots}
        />
      )}
    </>
  );
}
