// One board in the whiteboard editor. Changes of the drawing (not of the view: selection, scroll,
// zoom) are handed up; links open outside the app, nothing is embedded from the web, and a board's
// embedded page is never shown (it would load and run as the board opens).
import "./drawAssetPath";
import { useRef } from "react";
import { Excalidraw, getSceneVersion } from "@excalidraw/excalidraw";
import "@excalidraw/excalidraw/index.css";
import type { ExcalidrawImperativeAPI } from "@excalidraw/excalidraw/types";
import { member } from "../../bridge/bridge";
import type { BoardScene } from "../../draw/boardModel";
import { inertFrames, showsFrameDocument, storedFrames } from "../../draw/boardFrames";

const SAFE_LINK = /^https?:/i;

export interface BoardCanvasProps {
  scene: BoardScene;
  dark: boolean;
  /** The app's language: the editor's own menus and hints follow it. */
  language: "ru" | "en";
  onScene(scene: BoardScene): void;
  onApi?(api: ExcalidrawImperativeAPI): void;
}

export function BoardCanvas({ scene, dark, language, onScene, onApi }: BoardCanvasProps) {
  const version = useRef<number | null>(null);
  const fileCount = useRef(Object.keys(scene.files).length);
  const editor = useRef<ExcalidrawImperativeAPI | null>(null);
  return (
    <div className="board-canvas" data-testid="board-canvas">
      <Excalidraw
        // the stored scene comes from the cloud and from agents: the editor's own restore reads it
        initialData={{ elements: inertFrames(scene.elements) as never, appState: scene.appState as never, files: scene.files as never }}
        excalidrawAPI={(api) => {
          editor.current = api;
          onApi?.(api);
        }}
        langCode={language === "en" ? "en" : "ru-RU"}
        theme={dark ? "dark" : "light"}
        aiEnabled={false}
        validateEmbeddable={false}
        UIOptions={{ canvasActions: { loadScene: false, saveToActiveFile: false, export: false, saveAsImage: false, toggleTheme: null } }}
        onLinkOpen={(element, event) => {
          event.preventDefault();
          const link = typeof element.link === "string" ? element.link.trim() : "";
          const open = member("openExternal");
          if (open && SAFE_LINK.test(link)) void open(link);
        }}
        onChange={(elements, appState, files) => {
          const shown = elements as unknown as Record<string, unknown>[];
          // a pasted or dropped element brings its page along: it is held back the same way
          if (shown.some(showsFrameDocument)) return editor.current?.updateScene({ elements: inertFrames(shown) as never });
          const next = getSceneVersion(elements);
          const pictures = Object.keys(files).length;
          if (version.current === null) version.current = next;
          if (next === version.current && pictures === fileCount.current) return;
          version.current = next;
          fileCount.current = pictures;
          onScene({
            elements: storedFrames(shown),
            appState: appState as unknown as Record<string, unknown>,
            files: files as unknown as Record<string, unknown>,
          });
        }}
      />
    </div>
  );
}
