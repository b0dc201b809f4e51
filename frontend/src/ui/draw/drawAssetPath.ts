// Where the whiteboard editor finds its fonts: the page's own copy (see scripts/drawAssets.mjs).
// Imported before the editor so it is set when the editor first loads a font.
declare global {
  interface Window {
    EXCALIDRAW_ASSET_PATH?: string | string[];
  }
}

window.EXCALIDRAW_ASSET_PATH = "/draw-assets/";

export {};
