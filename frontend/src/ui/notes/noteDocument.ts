// The editor's document from a note's sanitised tree, made as the editor makes it from HTML (the
// text nodes holding only a line break between elements dropped, then the schema's own parse
// rules), but without the HTML being written out and parsed again.
import type { Content } from "@tiptap/core";
import { DOMParser, type Schema } from "@tiptap/pm/model";

const LINE_BREAK_ONLY = /^(\n\s\s|\n)$/;

// Without recursion: a deeply nested note cannot exhaust the stack.
function dropLineBreakTexts(root: Node): void {
  const open: Node[] = [root];
  for (let node = open.pop(); node; node = open.pop()) {
    for (let child = node.lastChild; child; ) {
      const before: ChildNode | null = child.previousSibling;
      if (child.nodeType === 3 && child.nodeValue && LINE_BREAK_ONLY.test(child.nodeValue)) node.removeChild(child);
      else if (child.nodeType === 1) open.push(child);
      child = before;
    }
  }
}

// The editor takes a ProseMirror document as its content (it looks for one first), though the
// content's type does not name it.
export function noteDocument(schema: Schema, tree: DocumentFragment): Content {
  dropLineBreakTexts(tree);
  return DOMParser.fromSchema(schema).parse(tree) as unknown as Content;
}
