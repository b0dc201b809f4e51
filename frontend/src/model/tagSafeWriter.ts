// The segments the chat parses out of an agent message. Text from a model, a page or a tool
// must never open or close one of them, or it could forge activity lines or cut the message.
export const ENGINE_TAGS = ["think", "velquin-exec", "velquin-progress", "velquin-usage", "velquin-plan", "velquin-reset"] as const;

const NAMES = ENGINE_TAGS.join("|");
const FULL_TAG = new RegExp(`<(/?(?:${NAMES})(?![A-Za-z0-9_-])[^<>]*)>`, "gi");
const OPEN_TAG_START = new RegExp(`^</?(?:${NAMES})(?![A-Za-z0-9_-])[^<>]*$`, "i");
const FORMS = ENGINE_TAGS.flatMap((name) => [`<${name}`, `</${name}`]);

export function escapeEngineTags(text: string): string {
  return text.replace(FULL_TAG, "&lt;$1&gt;");
}

// A tail that is still a prefix of a tag, or a tag whose ">" has not come yet.
function heldTailStart(text: string): number {
  const at = text.lastIndexOf("<");
  if (at < 0) return -1;
  const tail = text.slice(at);
  if (tail.includes(">")) return -1;
  const lower = tail.toLowerCase();
  if (FORMS.some((form) => form.startsWith(lower))) return at;
  if (OPEN_TAG_START.test(tail)) return at;
  return -1;
}

export class TagSafeWriter {
  private held = "";

  write(chunk: string): string {
    const text = this.held + chunk;
    const at = heldTailStart(text);
    if (at < 0) {
      this.held = "";
      return escapeEngineTags(text);
    }
    this.held = text.slice(at);
    return escapeEngineTags(text.slice(0, at));
  }

  // An unfinished tag left at the end is defused as well: a later append could complete it.
  end(): string {
    const tail = this.held;
    this.held = "";
    if (OPEN_TAG_START.test(tail)) return "&lt;" + tail.slice(1);
    return tail;
  }

  pending(): string {
    return this.held;
  }
}
