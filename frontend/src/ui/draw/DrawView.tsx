// The draw view: the account's boards from the core's store, one open in the whiteboard editor,
// saved as the user draws and synchronised with the draw cloud; PNG export and the board's flows.
import { useEffect, useRef, useState } from "react";
import { exportToBlob } from "@excalidraw/excalidraw";
import type { ExcalidrawImperativeAPI } from "@excalidraw/excalidraw/types";
import { errorText, member } from "../../bridge/bridge";
import { useAuth, useSettings } from "../../context/AppContext";
import { boardScene, boardWithScene, newBoard, type BoardScene } from "../../draw/boardModel";
import { drawStore, moveBoardToTrash, syncBoards } from "../../draw/drawStore";
import { flowsOf, type BoardFlow } from "../../draw/flows";
import { clearNotice, showNotice } from "../../notifications/figureNotices";
import { translateText } from "../../i18n/translate";
import { recordTitle } from "../../records/listing";
import type { StoredRecord } from "../../records/recordStore";
import { readText } from "../../storage/local";
import { archiveInLibrary } from "../../settings/materialLibrary";
import { MaterialList } from "../materials/MaterialList";
import { InSidebar } from "../sidebarSlot";
import { TitleField } from "../materials/TitleField";
import { SAVE_LABEL, useRecordEditor, type RecordEditorKind } from "../materials/useRecordEditor";
import { BoardCanvas } from "./BoardCanvas";
import { FlowsPanel } from "./FlowsPanel";
import "../materials/materials.css";

export const BOARD_TIMING = { saveMs: 800, syncMs: 3000 };

const BOARDS: RecordEditorKind = {
  store: drawStore,
  shape: { conflictKey: "conflictScene", isDeletion: (r) => r.deleted === true },
  setting: "sync.draw",
  sync: syncBoards,
  conflictTitle: "Доска изменилась и здесь, и на сервере",
  conflictText: "Обе версии сохранены: версия с сервера — отдельной доской «{title}».",
  changedEvent: "velquin:boards-changed",
  saveFailedTitle: "Доска не сохранена на устройстве",
  saveKey: "board-save-",
  goneText: "Доска удалена или недоступна.",
  edited: (board, edit, now) =>
    edit.scene ? boardWithScene({ ...board, ...without(edit, "scene") }, edit.scene as BoardScene, now) : { ...board, ...edit, updatedAt: new Date(now).toISOString() },
};

function without(r: Record<string, unknown>, key: string) {
  const out = { ...r };
  delete out[key];
  return out;
}

// the drawing's own theme choice, else the window's
function darkBoards(): boolean {
  const chosen = readText("userTheme") ?? readText("velquinDrawTheme");
  if (chosen === "light") return false;
  if (chosen === "dark") return true;
  return document.documentElement.classList.contains("dark");
}

const exportName = (board: StoredRecord) => `${translateText(recordTitle(board)).replace(/[\\/:]/g, "_")}.png`;

async function exportPng(api: ExcalidrawImperativeAPI, board: StoredRecord): Promise<void> {
  const save = member("saveDrawExport");
  if (!save) throw new Error("Сохранение файлов доступно в приложении Velquin Desktop");
  const blob = await exportToBlob({
    elements: api.getSceneElements(),
    appState: { ...api.getAppState(), exportBackground: true },
    files: api.getFiles(),
    mimeType: "image/png",
  });
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  const path = await save(exportName(board), btoa(binary));
  clearNotice("draw-export");
  showNotice({ kind: "saved", title: "Доска сохранена картинкой", text: String(path), key: "draw-export" });
}

export default function DrawView() {
  const account = useAuth().accountKey;
  const { language } = useSettings();
  const boards = useRecordEditor(BOARDS, account, BOARD_TIMING);
  const { record: board, edit } = boards;
  const [title, setTitle] = useState("");
  const [flowsOpen, setFlowsOpen] = useState(false);
  const api = useRef<ExcalidrawImperativeAPI | null>(null);

  useEffect(() => setTitle(typeof board?.title === "string" ? board.title : typeof board?.name === "string" ? board.name : ""), [board]);

  const id = board?.id as string | undefined;
  const archive = (id: string) => archiveInLibrary(account, "draw", id);
  const trash = (boardId: string) => moveBoardToTrash(account, boardId, true);
  const exportBoard = () => {
    if (!api.current || !board) return;
    exportPng(api.current, board).catch((e: unknown) =>
      showNotice({ kind: "export-failed", title: "Экспорт не завершён", text: errorText(e), key: "draw-export" }),
    );
  };

  return (
    <div className="materials" data-testid="draw-view">
      <InSidebar>
        <MaterialList editor={boards} account={account} library="draw" fresh={() => newBoard(Date.now())} newLabel="Новая доска" emptyText="Досок пока нет." />
      </InSidebar>
      <section className="materials-main">
        {board && id ? (
          <>
            <div className="materials-bar">
              <TitleField
                className="board-title"
                label="Название доски"
                value={title}
                autoFocus={boards.fresh === id}
                onChange={(value) => {
                  setTitle(value);
                  edit(id, { title: value });
                }}
              />
              <span className={boards.saveState === "failed" ? "error-text" : "muted"} role="status" data-testid="board-save-state">
                {SAVE_LABEL[boards.saveState]}
              </span>
              {typeof board.conflictOf === "string" ? (
                <button type="button" className="btn small" onClick={() => boards.select(board.conflictOf as string)}>
                  Открыть исходную доску
                </button>
              ) : null}
              <span className="materials-actions">
                <button type="button" className={flowsOpen ? "btn small primary" : "btn small"} onClick={() => setFlowsOpen((v) => !v)}>
                  Сценарии
                </button>
                <button type="button" className="btn small" onClick={exportBoard}>
                  Экспорт PNG
                </button>
                <button type="button" className="btn small" onClick={() => void boards.shelve(archive)}>
                  В архив
                </button>
                <button type="button" className="btn small danger" onClick={() => void boards.shelve(trash)}>
                  В корзину
                </button>
              </span>
            </div>
            <div className="board-area">
              <BoardCanvas
                key={id}
                scene={boardScene(board)}
                dark={darkBoards()}
                language={language}
                onApi={(a) => (api.current = a)}
                onScene={(scene) => edit(id, { scene })}
              />
              {flowsOpen ? (
                <FlowsPanel
                  account={account}
                  boardId={id}
                  flows={flowsOf(board)}
                  onFlows={(flows: BoardFlow[]) => edit(id, { flows })}
                />
              ) : null}
            </div>
          </>
        ) : (
          <div className="placeholder">
            <p>Выберите доску или создайте новую.</p>
          </div>
        )}
      </section>
    </div>
  );
}
