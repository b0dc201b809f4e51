// One board in the whiteboard editor. Changes of the drawing (not of the view: selection, scroll,
// zoom) are handed up; links open outside the app, and nothing is embedded from the web.
import "./drawAssetPath";
import { useRef } from "react";
import { Excalidraw, getSceneVersion } from "@excalidraw/excalidraw";
import "@excalidraw/excalidraw/index.css";
import type { ExcalidrawImperativeAPI } from "@excalidraw/excalidraw/types";
import { member } from "../../bridge/bridge";
import type { BoardScene } from "../../draw/boardModel";

const SAFE_LINK = /^https?:/i;

export interface BoardCanvasProps {
  scene: BoardScene;
  dark: boolean;
  onScene(scene: BoardScene): void;
  onApi?(api: ExcalidrawImperativeAPI): void;
}

export function BoardCanvas({ scene, dark, onScene, onApi }: BoardCanvasProps) {
  const version = useRef<number | null>(null);
  const fileCount = useRef(Object.keys(scene.files).length);
  return (
    <div className="board-canvas" data-testid="board-canvas">
      <Excalidraw
        // the stored scene comes from the cloud and from agents: the editor's own restore reads it
        initialData={{ elements: scene.elements as never, appState: scene.appState as never, files: scene.files as never }}
        excalidrawAPI={onApi}
        langCode="ru-RU"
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
          const next = getSceneVersion(elements);
          const pictures = Object.keys(files).length;
          if (version.current === null) version.current = next;
          if (next === version.current && pictures === fileCount.current) return;
          version.current = next;
          fileCount.current = pictures;
          onScene({
            elements: elements as unknown as Record<string, unknown>[],
            appState: appState as unknown as Record<string, unknown>,
            files: files as unknown as Record<string, unknown>,
          });
        }}
      />
    </div>
  );
}
