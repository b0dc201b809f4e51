// A flat tag scanner for the few office XML parts the readers need. The parts are size-capped
// before they get here, and nothing is built but the text.
export interface XmlToken {
  kind: "open" | "close" | "text";
  name: string;
  attributes: string;
  selfClosing: boolean;
  text: string;
}

const TOKEN = /<!\[CDATA\[([\s\S]*?)\]\]>|<!--[\s\S]*?-->|<\?[\s\S]*?\?>|<!DOCTYPE[\s\S]*?>|<(\/?)([A-Za-z_][\w:.-]*)([^>]*?)(\/?)>|([^<]+)/g;

export function* xmlTokens(xml: string): Generator<XmlToken> {
  TOKEN.lastIndex = 0;
  for (let m = TOKEN.exec(xml); m; m = TOKEN.exec(xml)) {
    if (m[1] !== undefined) yield { kind: "text", name: "", attributes: "", selfClosing: false, text: m[1] };
    else if (m[3] !== undefined) {
      const close = m[2] === "/";
      yield { kind: close ? "close" : "open", name: m[3], attributes: m[4] ?? "", selfClosing: m[5] === "/", text: "" };
    } else if (m[6] !== undefined) yield { kind: "text", name: "", attributes: "", selfClosing: false, text: decodeEntities(m[6]) };
  }
}

const NAMED: Record<string, string> = { lt: "<", gt: ">", amp: "&", quot: '"', apos: "'" };

export function decodeEntities(text: string): string {
  return text.replace(/&(#x[0-9a-fA-F]+|#[0-9]+|[a-z]+);/g, (whole, body: string) => {
    if (body[0] === "#") {
      const code = body[1] === "x" ? parseInt(body.slice(2), 16) : parseInt(body.slice(1), 10);
      return code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : whole;
    }
    return NAMED[body] ?? whole;
  });
}

export function attribute(attributes: string, name: string): string | undefined {
  const m = new RegExp(`(?:^|\\s)${name.replace(/[.:]/g, "\\$&")}\\s*=\\s*("([^"]*)"|'([^']*)')`).exec(attributes);
  return m ? decodeEntities(m[2] ?? m[3] ?? "") : undefined;
}

// Paragraph texts: runs of textTag joined, breakTag as a line break, tabTag as a tab.
export function paragraphs(xml: string, paragraphTag: string, textTag: string, breakTag: string, tabTag?: string): string[] {
  const found: string[] = [];
  let current: string | null = null;
  let inText = false;
  for (const t of xmlTokens(xml)) {
    if (t.kind === "open" && t.name === paragraphTag) {
      current = "";
      if (t.selfClosing) {
        found.push("");
        current = null;
      }
    } else if (t.kind === "close" && t.name === paragraphTag) {
      if (current !== null) found.push(current);
      current = null;
    } else if (t.kind === "open" && t.name === textTag && !t.selfClosing) inText = true;
    else if (t.kind === "close" && t.name === textTag) inText = false;
    else if (t.kind === "open" && t.name === breakTag && current !== null) current += "\n";
    else if (tabTag && t.kind === "open" && t.name === tabTag && current !== null) current += "\t";
    else if (t.kind === "text" && inText && current !== null) current += t.text;
  }
  return found;
}
