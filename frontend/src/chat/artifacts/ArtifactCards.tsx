import { useEffect, useMemo, useRef, useState } from "react";
import { member } from "../../bridge/bridge";
import { notesStore } from "../../notes/notesStore";
import type { Execution } from "../messages/workStream";
import { MATERIAL_GONE, noteText } from "../panel/materials";
import { openMaterialRecord } from "../panel/materialOpen";
import { cardKind, findArtifacts, openWorkbench, type Artifact } from "./artifacts";
import { CardPreview } from "./CardPreview";
import { Icon } from "../../icons/icons";

type Material = Extract<Artifact, { kind: "note" | "board" }>;

export interface ArtifactCardsProps {
  execs: Execution[];
  /** Opens a note or a board of the local store; the cards only say when that fails. */
  onOpenMaterial?: (artifact: Material) => Promise<void>;
  /** Whose thumbnails and materials these are. */
  account?: string | null;
}

export const OPEN_FAILED = "Не удалось открыть материал. Попробуйте ещё раз.";

// the sheets, Word and PDF files the document reader can read, and presentations drawn small
const PREVIEWED = /\.(xlsx|xlsm|csv|tsv|docx|pdf|pptx)$/i;

/** A note's first lines on its card; a board, or a note that cannot be read, shows an icon. */
function MaterialPreview({ artifact, account }: { artifact: Material; account: string | null }) {
  const [text, setText] = useState<string | null>(null);
  useEffect(() => {
    if (artifact.kind !== "note") return;
    let live = true;
    notesStore.read(account, artifact.id).then(
      (r) => live && setText(r && r.purge !== true ? noteText(r.content).slice(0, 280) || null : null),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [artifact.kind, artifact.id, account]);
  if (text) return <span className="card-preview card-preview-text" data-no-translate>{text}</span>;
  return <span className="card-icon" aria-hidden="true"><Icon name={artifact.kind === "note" ? "notes" : "board"} size={22} /></span>;
}

/** The files, notes and boards an answer produced, each opening in the side panel. */
export function ArtifactCards({ execs, onOpenMaterial, account = null }: ArtifactCardsProps) {
  const artifacts = useMemo(() => findArtifacts(execs), [execs]);
  const [error, setError] = useState<string | null>(null);
  const accountNow = useRef(account);
  accountNow.current = account;
  if (!artifacts.length) return null;
  const openMaterial = async (a: Material) => {
    if (onOpenMaterial) return onOpenMaterial(a);
    const asked = accountNow.current;
    const params = await openMaterialRecord(a, asked);
    // the account may have changed while the store answered
    if (accountNow.current !== asked) throw new Error(MATERIAL_GONE);
    window.dispatchEvent(new CustomEvent("velquin:open-side-pane", { detail: { kind: a.kind, params: { ...params, title: params.title ?? a.title } } }));
  };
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
      await openMaterial(a);
    } catch (e) {
      const text = e instanceof Error ? e.message : "";
      setError(text === MATERIAL_GONE ? text : OPEN_FAILED);
    }
  };
  return (
    <div className="artifact-cards" data-testid="artifact-cards">
      {artifacts.map((a) => (
        <button type="button" key={`${a.kind}:${a.id}`} className="artifact-card" data-testid="artifact-card" onClick={() => void open(a)}>
          {a.kind === "file" && PREVIEWED.test(a.path) ? <CardPreview projectPath={a.projectPath} path={a.path} account={account} /> : null}
          {a.kind !== "file" ? <MaterialPreview artifact={a} account={account} /> : null}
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
