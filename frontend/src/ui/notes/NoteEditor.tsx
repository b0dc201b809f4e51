// One note in the rich-text editor: its title, a small toolbar and the text. Changes are handed up
// as HTML; what the editor loads has passed the note sanitiser.
import { useLayoutEffect, useRef, useState } from "react";
import { useEditorState } from "@tiptap/react";
import { Editor, getHTMLFromFragment } from "@tiptap/core";
import StarterKit from "@tiptap/starter-kit";
import Image from "@tiptap/extension-image";
import { TableKit } from "@tiptap/extension-table";
import { member } from "../../bridge/bridge";
import { noteContentFragment } from "../../notes/noteHtml";
import { noteDocument } from "./noteDocument";
import { TitleField } from "../materials/TitleField";
import { PhotoSearch } from "./PhotoSearch";

export interface NoteEditorProps {
  noteId: string;
  title: string;
  content: unknown;
  onTitle(title: string): void;
  /** The note's HTML, read when the edit is written: a large note is not serialised on every key. */
  onContent(html: () => string): void;
  /** The note was just made: its title takes the focus. */
  focusTitle?: boolean;
}

const SAFE_LINK = /^(?:https?:|mailto:)/i;

const extensions = [
  StarterKit.configure({
    link: {
      openOnClick: false,
      autolink: true,
      protocols: ["http", "https", "mailto"],
      isAllowedUri: (url) => SAFE_LINK.test(url.trim()),
      HTMLAttributes: { rel: "noopener noreferrer nofollow", target: null },
    },
  }),
  Image.configure({ inline: false, allowBase64: true }),
  TableKit,
];

interface ToolState {
  bold: boolean;
  italic: boolean;
  strike: boolean;
  h1: boolean;
  h2: boolean;
  bullet: boolean;
  ordered: boolean;
  quote: boolean;
  code: boolean;
}

// The toolbar stands before the editor is made, so the page around a large note does not move once
// the note is laid out: moved, the whole note would be laid out again.
function Toolbar({ editor, onPhoto }: { editor: Editor | null; onPhoto(): void }) {
  const s = useEditorState<ToolState>({
    editor,
    selector: ({ editor: e }) => ({
      bold: !!e?.isActive("bold"),
      italic: !!e?.isActive("italic"),
      strike: !!e?.isActive("strike"),
      h1: !!e?.isActive("heading", { level: 1 }),
      h2: !!e?.isActive("heading", { level: 2 }),
      bullet: !!e?.isActive("bulletList"),
      ordered: !!e?.isActive("orderedList"),
      quote: !!e?.isActive("blockquote"),
      code: !!e?.isActive("codeBlock"),
    }),
  })!;
  const chain = () => editor!.chain().focus();
  const tools: Array<[string, string, boolean, () => void]> = [
    ["Ж", "Жирный", s.bold, () => chain().toggleBold().run()],
    ["К", "Курсив", s.italic, () => chain().toggleItalic().run()],
    ["S", "Зачёркнутый", s.strike, () => chain().toggleStrike().run()],
    ["H1", "Заголовок", s.h1, () => chain().toggleHeading({ level: 1 }).run()],
    ["H2", "Подзаголовок", s.h2, () => chain().toggleHeading({ level: 2 }).run()],
    ["•", "Список", s.bullet, () => chain().toggleBulletList().run()],
    ["1.", "Нумерованный список", s.ordered, () => chain().toggleOrderedList().run()],
    ["❝", "Цитата", s.quote, () => chain().toggleBlockquote().run()],
    ["{ }", "Код", s.code, () => chain().toggleCodeBlock().run()],
  ];
  // A press on a tool leaves the focus in the text: the editor takes it back only in the next frame,
  // and a key typed before that frame went to the tool and was lost.
  return (
    <div className="note-toolbar" role="toolbar" aria-label="Форматирование" onMouseDown={(e) => e.preventDefault()}>
      {tools.map(([label, name, active, run]) => (
        <button key={name} type="button" className={active ? "tool active" : "tool"} aria-label={name} aria-pressed={active} title={name} onClick={() => editor && run()}>
          {label}
        </button>
      ))}
      <button type="button" className="tool" aria-label="Вставить фото" title="Вставить фото" onClick={() => editor && onPhoto()}>
        Фото
      </button>
    </div>
  );
}

// Links inside the main view would navigate it away: Ctrl or Cmd with a click opens them outside.
function openLink(event: React.MouseEvent) {
  const link = (event.target as HTMLElement).closest?.("a[href]") as HTMLAnchorElement | null;
  if (!link) return;
  event.preventDefault();
  const href = link.getAttribute("href") ?? "";
  const open = member("openExternal");
  if ((event.ctrlKey || event.metaKey) && open && SAFE_LINK.test(href)) void open(href);
}

// The editor is made once per note and takes its content then: the note's HTML is parsed and
// sanitised once, the tree becomes the document in the editor's own schema without being written
// out again, and nothing keeps the tree afterwards. It is drawn apart from the page, where its
// styles go in and nothing is laid out, and then moved into its place: a large note is laid out
// once. The editor's React binding draws it all a second time once in place.
function useNoteEditor(place: React.RefObject<HTMLDivElement | null>, noteId: string, content: unknown, onContent: React.RefObject<NoteEditorProps["onContent"]>) {
  const [editor, setEditor] = useState<Editor | null>(null);
  useLayoutEffect(() => {
    const made = new Editor({
      extensions,
      onBeforeCreate: ({ editor: e }) => e.setOptions({ content: noteDocument(e.schema, noteContentFragment(content)) }),
      onUpdate: ({ editor: e }) => {
        const { doc } = e.state;
        const { schema } = e;
        onContent.current(() => getHTMLFromFragment(doc.content, schema));
      },
      editorProps: { attributes: { class: "note-body", "aria-label": "Текст заметки", "data-no-translate": "" } },
    });
    const { dom } = made.view;
    place.current?.append(dom);
    made.view.updateRoot();
    made.setOptions({ element: place.current });
    setEditor(made);
    return () => {
      setEditor(null);
      made.destroy();
      dom.remove();
    };
    // the content is taken once per note: later renders carry the editor's own edits back
  }, [noteId]);
  return editor;
}

// The editor's own focus command waits a frame before it moves the page's focus, and a key typed
// right after Enter would land in the title meanwhile: the focus moves now.
function focusStart(editor: Editor | null) {
  if (!editor) return;
  editor.commands.setTextSelection(0);
  editor.view.focus();
}

export function NoteEditor({ noteId, title, content, onTitle, onContent, focusTitle }: NoteEditorProps) {
  const changed = useRef(onContent);
  changed.current = onContent;
  const place = useRef<HTMLDivElement>(null);
  const editor = useNoteEditor(place, noteId, content, changed);
  const [photos, setPhotos] = useState(false);
  return (
    <div className="note-editor">
      <TitleField
        className="note-title"
        label="Заголовок заметки"
        value={title}
        onChange={onTitle}
        autoFocus={focusTitle}
        onEnter={() => focusStart(editor)}
      />
      <Toolbar editor={editor} onPhoto={() => setPhotos(true)} />
      {editor && photos ? (
        <PhotoSearch
          onClose={() => setPhotos(false)}
          onPick={(photo) => {
            setPhotos(false);
            editor.chain().focus().setImage({ src: photo.src, alt: photo.alt, title: photo.author || undefined }).run();
          }}
        />
      ) : null}
      <div className="note-scroll" onClick={openLink}>
        <div ref={place} />
      </div>
    </div>
  );
}
