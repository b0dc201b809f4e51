// An agent message's text carries machine-readable segments beside its Markdown: split them apart.
import type { Execution } from "./workStream";

export interface AgentText {
  answer: string;
  thinking: string;
  execs: Execution[];
}

const SEGMENT = /<(think|velquin-exec|velquin-usage|velquin-progress|velquin-plan|velquin-reset)>([\s\S]*?)(?:<\/\1>|$)/g;

function parseExec(json: string): Execution | null {
  try {
    const v = JSON.parse(json) as Partial<Execution> | null;
    if (!v || typeof v !== "object" || typeof v.id !== "string" || typeof v.kind !== "string") return null;
    return v as Execution;
  } catch {
    return null;
  }
}

/** The prose, the reasoning and the activity lines of one message; a later line of the same id replaces the earlier. */
export function parseAgentText(content: string): AgentText {
  const execs = new Map<string, Execution>();
  const thinking: string[] = [];
  const answer = content.replace(SEGMENT, (_whole, tag: string, body: string) => {
    if (tag === "think") thinking.push(body.trim());
    else if (tag === "velquin-exec") {
      const e = parseExec(body);
      if (e) execs.set(e.id, { ...execs.get(e.id), ...e });
    }
    return "";
  });
  return { answer: answer.replace(/\n{3,}/g, "\n\n").trim(), thinking: thinking.filter(Boolean).join("\n\n"), execs: Array.from(execs.values()) };
}
