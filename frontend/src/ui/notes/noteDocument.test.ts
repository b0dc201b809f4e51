import { describe, expect, it } from "vitest";
import { Editor } from "@tiptap/core";
import StarterKit from "@tiptap/starter-kit";
import Image from "@tiptap/extension-image";
import { TableKit } from "@tiptap/extension-table";
import { noteContentFragment, noteContentHtml } from "../../notes/noteHtml";
import { noteDocument } from "./noteDocument";

const extensions = () => [StarterKit, Image.configure({ inline: false, allowBase64: true }), TableKit];

// The document the editor shows is the one it made from the sanitised HTML before, whatever the note holds.
describe("a note's document made from its sanitised tree", () => {
  it.each([
    ["nothing", ""],
    ["blocks with line breaks between them", "<h1>T</h1>\n<p>a <strong>b</strong></p>\n  \n<ul>\n<li>x</li>\n</ul>\n"],
    ["marks, links and pictures", `<p><em>i</em> <a href="https://e.org">w</a> <img src="https://x/y.png"></p><p>  spaced   text </p>`],
    ["a table", `<table><tbody><tr><th>h</th><td colspan="2">a</td></tr></tbody></table>`],
    ["code and quotes", "<pre><code>line 1\n  line 2\n</code></pre><blockquote><p>q</p></blockquote>"],
    ["what the sanitiser takes out", `<div>kept text</div><script>x()</script><p onclick="x()">p</p><a href="javascript:x()">js</a>`],
    ["an agent's Markdown", "# План\n\n- один\n- два\n\n`код`"],
    ["deep nesting", "<blockquote>".repeat(200) + "<p>deep</p>" + "</blockquote>".repeat(200)],
  ])("%s", (_name, content) => {
    const fromHtml = new Editor({ extensions: extensions(), content: noteContentHtml(content) });
    const tree = noteContentFragment(content);
    const fromTree = new Editor({ extensions: extensions(), onBeforeCreate: ({ editor }) => editor.setOptions({ content: noteDocument(editor.schema, tree) }) });
    expect(fromTree.getJSON()).toEqual(fromHtml.getJSON());
    fromHtml.destroy();
    fromTree.destroy();
  });

  it("is given a tree that lives apart from the page, where nothing loads or runs", () => {
    const tree = noteContentFragment(`<p>a</p><img src="https://x/y.png">`);
    expect(tree.ownerDocument).not.toBe(document);
  });
});
