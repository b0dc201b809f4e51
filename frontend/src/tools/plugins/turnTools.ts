// A chat turn whose user MCP servers are started (or found running) right before it streams.
import type { ChatTurn } from "../../agent/agent";
import type { ToolGroup } from "./userPlugins";

// `groups` is the list the turn registers its tools from when it streams: its first `fixed` groups
// are the in-app servers, the rest is replaced by the user servers running now.
export function withUserServers(turn: ChatTurn, groups: ToolGroup[], fixed: number, prepare: () => Promise<ToolGroup[]>): ChatTurn {
  return {
    ...turn,
    async *stream(messages, signal, meta) {
      const user = await prepare().catch(() => [] as ToolGroup[]);
      groups.splice(fixed, groups.length - fixed, ...user);
      yield* turn.stream(messages, signal, meta);
    },
  };
}
