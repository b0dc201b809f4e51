// The user's own MCP servers: a program over standard streams or an HTTP address, added by hand,
// started, switched off and removed; a running one shows its tools, which chats then offer.
import { useId, useReducer, useState } from "react";
import { member } from "../../bridge/bridge";
import { accountPlugins, CATALOGUE } from "../../tools/tools";
import { EMPTY_FORM, ownServerConfig, type OwnServerForm } from "../../tools/plugins/ownServer";
import { launchCommandText, type ServerConfig } from "../../tools/plugins/serverConfig";
import { ActionLine, Card, ServerState, toolCount, useAction, useConnections } from "./shared";
import { needsSignIn, SignIn } from "./SignIn";

const CATALOGUE_IDS = new Set(CATALOGUE.map((e) => e.id));

function ServerCard({ config, account, changed }: { config: ServerConfig; account: string | null; changed: () => void }) {
  const connections = useConnections(account);
  const action = useAction();
  const running = connections.isRunning(config.id);
  return (
    <Card testId={`own-server-${config.id}`} title={config.name ?? config.id} meta={config.transport === "http" ? "HTTP" : "stdio"}>
      <pre className="approval-command market-command">{launchCommandText(config)}</pre>
      {config.enabled === false && !running ? <div className="muted market-small">Выключен</div> : null}
      <ServerState connections={connections} id={config.id} />
      {config.transport === "http" && config.url && needsSignIn(connections.status(config.id), action.error) ? (
        <SignIn url={config.url} connect={async () => "Запущен: " + toolCount(await accountPlugins.connectServer(account, config)) + "."} />
      ) : null}
      <div className="market-buttons">
        {running ? (
          <button className="btn small" onClick={() => action.run("Отключается…", async () => {
            await accountPlugins.disconnectServer(account, config.id);
            changed();
          })}>
            Отключить
          </button>
        ) : (
          <button className="btn small primary" disabled={!!action.busy} onClick={() => action.run("Запускается…", async () => {
            const tools = await accountPlugins.connectServer(account, config);
            changed();
            return "Запущен: " + toolCount(tools) + ".";
          })}>
            Запустить
          </button>
        )}
        <button className="btn small danger" onClick={() => action.run("Удаляется…", async () => {
          await accountPlugins.removeServer(account, config.id);
          changed();
        })}>
          Удалить
        </button>
      </div>
      <ActionLine action={action} />
    </Card>
  );
}

function AddServer({ account, taken, added }: { account: string | null; taken: string[]; added: () => void }) {
  const [form, setForm] = useState<OwnServerForm>(EMPTY_FORM);
  const action = useAction();
  const connections = useConnections(account);
  // the server the form added last: once it runs (signed in on its card), the form's sign-in error is old
  const [last, setLast] = useState<string | null>(null);
  const signedIn = last !== null && needsSignIn(undefined, action.error) && connections.status(last)?.status === "running";
  // the program's label names its field only: the file button beside it is not part of the name
  const programLabel = useId();
  const set = (key: keyof OwnServerForm) => (e: { target: { value: string } }) => setForm((f) => ({ ...f, [key]: e.target.value }));
  const choose = async () => {
    const path = await member("chooseMcpServerFile")?.().catch(() => null);
    if (typeof path === "string" && path) setForm((f) => ({ ...f, command: path }));
  };
  const submit = () =>
    action.run("Запускается…", async () => {
      const config = ownServerConfig(form, taken);
      setLast(config.id);
      setForm(EMPTY_FORM);
      added();
      const tools = await accountPlugins.connectServer(account, config);
      added();
      return `Сервер «${config.name}» запущен: ${toolCount(tools)}. Они доступны в новых задачах чата.`;
    });
  return (
    <form
      className="market-card market-form"
      data-testid="add-server"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <h4>Добавить свой сервер</h4>
      <label className="field">
        <span>Название</span>
        <input className="text-input" value={form.name} onChange={set("name")} placeholder="Мой сервер" />
      </label>
      <div className="tabs" role="radiogroup" aria-label="Подключение">
        {(["stdio", "http"] as const).map((t) => (
          <button key={t} type="button" role="radio" aria-checked={form.transport === t} className={form.transport === t ? "tab active" : "tab"} onClick={() => setForm((f) => ({ ...f, transport: t }))}>
            {t === "stdio" ? "Программа (stdio)" : "Адрес (HTTP)"}
          </button>
        ))}
      </div>
      {form.transport === "stdio" ? (
        <>
          <div className="field">
            <span id={programLabel}>Программа</span>
            <div className="market-add">
              <input className="text-input" aria-labelledby={programLabel} value={form.command} onChange={set("command")} placeholder="npx, node или путь к программе" />
              <button className="btn small" type="button" onClick={() => void choose()}>
                Выбрать файл…
              </button>
            </div>
          </div>
          <label className="field">
            <span>Аргументы (по одному в строке)</span>
            <textarea className="text-input" rows={3} value={form.args} onChange={set("args")} placeholder={"-y\n@modelcontextprotocol/server-everything"} />
          </label>
          <label className="field">
            <span>Переменные окружения (ИМЯ=значение в строке)</span>
            <textarea className="text-input" rows={2} value={form.env} onChange={set("env")} />
          </label>
          <label className="field">
            <span>Рабочая папка</span>
            <input className="text-input" value={form.cwd} onChange={set("cwd")} />
          </label>
        </>
      ) : (
        <>
          <label className="field">
            <span>Адрес</span>
            <input className="text-input" value={form.url} onChange={set("url")} placeholder="https://example.com/mcp" />
          </label>
          <label className="field">
            <span>Bearer-токен (необязательно)</span>
            <input className="text-input" type="password" autoComplete="off" value={form.bearer} onChange={set("bearer")} />
          </label>
        </>
      )}
      <div className="market-buttons">
        <button className="btn primary small" type="submit" disabled={!!action.busy || !account || !form.name.trim()}>
          Добавить и запустить
        </button>
      </div>
      {signedIn ? null : <ActionLine action={action} />}
    </form>
  );
}

export function ServersTab({ account }: { account: string | null }) {
  const [, refresh] = useReducer((n: number) => n + 1, 0);
  const all = accountPlugins.serverList(account);
  const own = all.filter((s) => !s.origin && !CATALOGUE_IDS.has(s.id));
  return (
    <div className="market-tab" data-testid="market-servers">
      {!account ? <p className="muted">Свои серверы подключаются после входа в аккаунт Velquin.</p> : null}
      <AddServer account={account} taken={all.map((s) => s.id)} added={refresh} />
      <div className="market-grid">
        {own.map((config) => (
          <ServerCard key={config.id} config={config} account={account} changed={refresh} />
        ))}
      </div>
    </div>
  );
}
