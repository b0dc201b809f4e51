// The LEX view: the map of one project with a folder, chosen from the user's projects (the current
// chat's first), and the project's context dialog.
import { useMemo, useState } from "react";
import { useAuth, useChatList } from "../../context/AppContext";
import { ContextDialog, LexMap } from "../../chat/lex";

export default function LexView() {
  const { accountKey } = useAuth();
  const { projects, activeChatSession } = useChatList();
  const withFolder = useMemo(() => projects.filter((p) => typeof p.path === "string" && p.path), [projects]);
  const current = withFolder.find((p) => p.id === activeChatSession?.projectId) ?? withFolder[0] ?? null;
  const [chosen, setChosen] = useState<string | null>(null);
  const project = withFolder.find((p) => p.id === chosen) ?? current;
  const [dialog, setDialog] = useState(false);
  return (
    <div className="lex-view" data-testid="lex-view">
      <div className="lex-view-head">
        <h2>LEX</h2>
        {withFolder.length ? (
          <select className="text-input" aria-label="Проект" value={project?.id ?? ""} onChange={(e) => setChosen(e.currentTarget.value)} data-no-translate>
            {withFolder.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </select>
        ) : null}
      </div>
      {project ? (
        <LexMap
          account={accountKey}
          folder={project.path}
          actions={
            <button type="button" className="btn small" onClick={() => setDialog(true)} data-testid="lex-facts-open">
              Дополнить факты…
            </button>
          }
        />
      ) : (
        <div className="muted" data-testid="lex-no-project">Карта строится для проекта с рабочей папкой. Выберите папку у проекта в боковой панели.</div>
      )}
      {dialog && project ? <ContextDialog account={accountKey} folder={project.path} projectName={project.name} onClose={() => setDialog(false)} /> : null}
    </div>
  );
}
