import { useMemo, useState } from "react";
import { member } from "../../bridge/bridge";
import type { Execution } from "../render/workStream";
import { cardKind, findArtifacts, openWorkbench, type Artifact } from "./artifacts";
import { CardPreview } from "./CardPreview";

export interface ArtifactCardsProps {
  execs: Execution[];
  /** Opens a note or a board of the local store; the cards only say when that fails. */
  onOpenMaterial?: (artifact: Extract<Artifact, { kind: "note" | "board" }>) => Promise<void>;
  /** Whose thumbnails these are: they are kept per account. */
  account?: string | null;
}

// the sheets, Word and PDF files the document reader can read, and presentations drawn small
const PREVIEWED = /\.(xlsx|xlsm|csv|tsv|docx|pdf|pptx)$/i;

/** The files, notes and boards an answer produced, each opening in the side panel. */
export function ArtifactCards({ execs, onOpenMaterial, account = null }: ArtifactCardsProps) {
  const artifacts = useMemo(() => findArtifacts(execs), [execs]);
  const [error, setError] = useState<string | null>(null);
  if (!artifacts.length) return null;
  const open = async (a: Artifact) => {
    setError(null);
    try {
      if (a.kind === "file") {
        if (!member("projectReadBytes")) {
          setError("File access unavailable");
          return;
        }
        openWorkbench({ kind: "file", path: a.path, projectPath: a.projectPath });
        return;
      }
      if (onOpenMaterial) await onOpenMaterial(a);
      else
        window.dispatchEvent(
          new CustomEvent("velquin:open-side-pane", {
            detail: { kind: a.kind, params: a.kind === "note" ? { noteId: a.id, title: a.title } : { boardId: a.id, title: a.title } },
          }),
        );
    } catch (e) {
      const text = e instanceof Error ? e.message : "";
      setError(text === "Материал удалён или недоступен в этом аккаунте." ? text : "Не удалось открыть материал. Попробуйте ещё раз.");
    }
  };
  return (
    <div className="artifact-cards" data-testid="artifact-cards">
      {artifacts.map((a) => (
        <button type="button" key={`${a.kind}:${a.id}`} className="artifact-card" data-testid="artifact-card" onClick={() => void open(a)}>
          {a.kind === "file" && PREVIEWED.test(a.path) ? <CardPreview projectPath={a.projectPath} path={a.path} account={account} /> : null}
          <span data-no-translate>{a.title}</span>
          <span className="muted">
            {a.kind === "file" ? cardKind(a.path).label : a.kind === "note" ? "Velquin Notes · Заметка" : "Velquin Draw · Доска"}
          </span>
          <span className="muted">Открыть</span>
        </button>
      ))}
      {error ? <div className="error-text" role="alert">{error}</div> : null}
    </div>
  );
}
