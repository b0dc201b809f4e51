import { useEffect, useRef, useState } from "react";
import { member } from "../bridge/bridge";
import { AgentRelay, type AgentProcess, type RelayEvent } from "../design/agentRelay";
import { homeFolder, invokePlugin, listenEvent, NO_HOST } from "../platform/shellServices";
import { readSelectedModel } from "../storage/keys";

let spawned = 0;

// An outside agent through the shell plugin: its output arrives as events of its own name.
async function spawnAgent(program: string, args: string[], env: Record<string, string>, onEvent: (e: RelayEvent) => void): Promise<AgentProcess> {
  const event = `shell://process/design-${Date.now().toString(36)}-${(spawned += 1)}`;
  const unlisten = await listenEvent(event, (payload) => {
    const e = (payload ?? {}) as RelayEvent;
    onEvent(e);
    if (e.event === "Terminated") void unlisten();
  });
  try {
    const pid = await invokePlugin("shell", "spawn", { program, args, options: { env }, onEvent: event });
    return {
      write: (bytes) => void invokePlugin("shell", "stdin_write", { pid, buffer: Array.from(bytes) }).catch(() => undefined),
      kill: () => void invokePlugin("shell", "kill", { pid }).catch(() => undefined),
    };
  } catch (error) {
    await unlisten();
    throw error;
  }
}

function codexModel(): string | null {
  const selected = readSelectedModel();
  return selected?.startsWith("codex:") ? selected.slice("codex:".length) || null : null;
}

/** The design editor's page in a frame, with the relay that runs its agents. */
export function DesignEditor({ url }: { url: string }) {
  const [loaded, setLoaded] = useState(false);
  const frame = useRef<HTMLIFrameElement | null>(null);
  useEffect(() => {
    const newThread = member("codexNewDesignThread");
    const sendTurn = member("codexSendTurn");
    const onEvent = member("onCodexEvent");
    const relay = new AgentRelay({
      frame: () => frame.current?.contentWindow ?? null,
      origin: new URL(url).origin,
      home: homeFolder,
      spawn: spawnAgent,
      codex: {
        model: codexModel(),
        newDesignThread: (model, cwd) => (newThread ? newThread(model, cwd) : Promise.reject(new Error(NO_HOST))),
        sendTurn: (threadId, text, model) =>
          sendTurn ? sendTurn(threadId, text, model, undefined) : Promise.reject(new Error(NO_HOST)),
        onCodexEvent: (handler) => (onEvent ? onEvent(handler) : () => undefined),
      },
    });
    relay.attach();
    return () => relay.detach();
  }, [url]);
  return (
    <div className="design-window">
      <iframe
        ref={frame}
        title="Velquin Design"
        src={url}
        allow="clipboard-read; clipboard-write; local-fonts; fullscreen"
        onLoad={() => setLoaded(true)}
      />
      {loaded ? null : <div className="design-overlay">Открываем файл…</div>}
    </div>
  );
}
