// The local-environment tab: the project's setup commands, each shown before it runs, run only after
// a person presses its button and the core has issued a permit for exactly that command.
import { useEffect, useState } from "react";
import { errorText, member } from "../../bridge/bridge";
import type { CommandRun } from "../../tools/servers/projectCommand";
import type { Tab } from "../../layout/layout";
import type { TabContext } from "./tabContext";
import { SETUP_TIMEOUT_SECS, setupCommands, type SetupCommand } from "./environment";

interface RowState {
  command: string;
  running: boolean;
  result: string | null;
  ok: boolean | null;
}

function resultText(run: CommandRun | string): { text: string; ok: boolean } {
  if (typeof run === "string") return { text: run, ok: true };
  const code = run.exit_code ?? null;
  const head = run.timed_out ? "Время вышло" : code === 0 ? "Готово" : `Код выхода: ${code ?? "—"}`;
  return { text: head + (run.output ? "\n" + run.output : ""), ok: !run.timed_out && code === 0 };
}

async function runWithPermit(folder: string, command: string): Promise<{ text: string; ok: boolean }> {
  const authorize = member("projectAuthorizeCommand");
  const run = member("projectRunCommand");
  if (!authorize || !run) return { text: "Запуск команд доступен только в приложении.", ok: false };
  const permit = await authorize(folder, command, SETUP_TIMEOUT_SECS);
  if (typeof permit !== "string" || !permit) return { text: "Команда не получила разрешение.", ok: false };
  return resultText((await run(folder, command, SETUP_TIMEOUT_SECS, permit, crypto.randomUUID())) as CommandRun | string);
}

export function EnvironmentTab({ tab, ctx }: { tab: Tab; ctx: TabContext }) {
  const folder = tab.params.projectPath ?? ctx.projectPath ?? "";
  const [rows, setRows] = useState<RowState[] | null>(null);
  const [found, setFound] = useState<SetupCommand[]>([]);
  const [note, setNote] = useState<string | null>(null);
  useEffect(() => {
    const list = member("projectListDir");
    if (!list || !folder) return setNote(folder ? "Локальное окружение доступно только в приложении." : "Выберите папку проекта.");
    let live = true;
    list(folder, "").then(
      (r: Array<{ name: string }> | { entries?: Array<{ name: string }> }) => {
        if (!live) return;
        const names = (Array.isArray(r) ? r : r?.entries ?? []).map((e) => e.name);
        const commands = setupCommands(names);
        setFound(commands);
        setRows([...commands.map((c) => ({ command: c.command, running: false, result: null, ok: null })), { command: "", running: false, result: null, ok: null }]);
        setNote(commands.length ? null : "В корне проекта не найдено файлов, по которым понятна установка. Введите команду сами.");
      },
      (e: unknown) => live && setNote(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [folder]);
  const change = (n: number, patch: Partial<RowState>) => setRows((old) => (old ? old.map((r, i) => (i === n ? { ...r, ...patch } : r)) : old));
  const start = async (n: number) => {
    const command = rows?.[n]?.command.trim();
    if (!command) return;
    change(n, { running: true, result: null, ok: null });
    try {
      const out = await runWithPermit(folder, command);
      change(n, { running: false, result: out.text, ok: out.ok });
    } catch (e) {
      change(n, { running: false, result: errorText(e), ok: false });
    }
  };
  return (
    <div className="tab-environment" data-testid="environment-tab">
      <div className="muted">Команды установки проекта. Каждая запускается только по вашей кнопке, в папке проекта.</div>
      <div className="tab-row muted" data-no-translate>{folder}</div>
      {note ? <div className="muted" role="status">{note}</div> : null}
      {(rows ?? []).map((row, n) => (
        <div key={n} className="environment-row" data-testid="environment-command">
          {found[n] ? <div className="muted" data-no-translate>{found[n].from}</div> : <div className="muted">Своя команда</div>}
          <div className="tab-row">
            <input value={row.command} onChange={(e) => change(n, { command: e.currentTarget.value })} aria-label="Команда установки" data-no-translate disabled={row.running} />
            <button type="button" disabled={row.running || !row.command.trim()} onClick={() => void start(n)}>
              {row.running ? "Выполняется…" : "Выполнить"}
            </button>
          </div>
          {row.result !== null ? (
            <pre className={row.ok ? "terminal-output" : "terminal-output error-text"} data-no-translate>
              {row.result}
            </pre>
          ) : null}
        </div>
      ))}
    </div>
  );
}
