// The catalogue of known MCP servers: connect one (with the values it needs), see its tools,
// switch it off or forget it; and the Node.js the npm servers run on.
import { useEffect, useMemo, useState } from "react";
import { member } from "../../bridge/bridge";
import { accountPlugins } from "../../tools/tools";
import { offeredCatalogue } from "../../tools/plugins/editionPlugins";
import { catalogueServerConfig } from "../../tools/plugins/connectPlugin";
import type { CatalogueEntry } from "../../tools/plugins/catalogue";
import { ActionLine, Card, InputsForm, ServerState, toolCount, useAction, useConnections } from "./shared";
import { needsSignIn, SignIn } from "./SignIn";

interface NodeStatus {
  installed?: boolean;
  source?: string | null;
  version?: string | null;
  path?: string | null;
}

export function NodeRuntimeRow() {
  const [status, setStatus] = useState<NodeStatus | null>(null);
  const [asked, setAsked] = useState(!member("nodeRuntimeStatus"));
  const action = useAction();
  useEffect(() => {
    const read = member("nodeRuntimeStatus");
    if (read)
      void Promise.resolve(read())
        .then((s) => setStatus(s as NodeStatus))
        .catch(() => setStatus(null))
        .finally(() => setAsked(true));
  }, []);
  const install = member("nodeRuntimeInstall");
  if (!status) return asked ? null : <span hidden data-view-state="loading" />;
  return (
    <div className="market-node" data-testid="node-runtime">
      {status.installed ? (
        <span>
          Node.js {status.version} · {status.source === "managed" ? "встроенный" : "системный"}{" "}
          <span className="muted">{status.path}</span>
        </span>
      ) : (
        <span>Node.js не найден. Серверы из npm работают на Node.js — его можно установить отдельно для Velquin.</span>
      )}
      {!status.installed && install ? (
        <button
          className="btn small"
          disabled={!!action.busy}
          onClick={() => action.run("Устанавливается Node.js…", async () => setStatus((await install()) as NodeStatus))}
        >
          Установить Node.js
        </button>
      ) : null}
      <ActionLine action={action} />
    </div>
  );
}

function CatalogCard({ entry, account }: { entry: CatalogueEntry; account: string | null }) {
  const connections = useConnections(account);
  const action = useAction();
  const [asking, setAsking] = useState(false);
  const status = connections.status(entry.id)?.status;
  const configured = accountPlugins.serverList(account).find((s) => s.id === entry.id);
  const running = status === "running";
  const connectWith = async (values: Record<string, string>) => {
    const tools = await accountPlugins.connectServer(account, catalogueServerConfig(entry, values));
    return "Подключён: " + toolCount(tools) + ".";
  };
  const connect = (values: Record<string, string>) => {
    setAsking(false);
    void action.run("Подключается…", () => connectWith(values));
  };
  const signInUrl = entry.transport === "http" && needsSignIn(connections.status(entry.id), action.error) ? (configured?.url ?? entry.url) : null;
  return (
    <Card
      testId={`catalog-${entry.id}`}
      title={
        <>
          {entry.name} {entry.requires ? <span className="badge">{entry.requires}</span> : null}
        </>
      }
      meta={entry.publisher + " · ≈" + entry.tools + " инстр."}
    >
      <p className="market-text">{entry.description}</p>
      <p className="market-text muted">Например: {entry.example}</p>
      <ServerState connections={connections} id={entry.id} />
      {signInUrl ? <SignIn url={signInUrl} connect={() => connectWith({})} /> : null}
      {asking ? (
        <InputsForm fields={entry.parameters} submit={connect} cancel={() => setAsking(false)} />
      ) : (
        <div className="market-buttons">
          {running ? (
            <button className="btn small" onClick={() => action.run("Отключается…", () => accountPlugins.disconnectServer(account, entry.id))}>
              Отключить
            </button>
          ) : (
            <button
              className="btn primary small"
              disabled={!!action.busy || !account}
              onClick={() => (entry.parameters.length && !configured ? setAsking(true) : connect({}))}
            >
              Подключить
            </button>
          )}
          {configured ? (
            <button className="btn small danger" onClick={() => action.run("Удаляется…", () => accountPlugins.removeServer(account, entry.id))}>
              Удалить
            </button>
          ) : null}
        </div>
      )}
      <ActionLine action={action} />
    </Card>
  );
}

export function CatalogTab({ account }: { account: string | null }) {
  const [query, setQuery] = useState("");
  const entries = useMemo(() => {
    const q = query.trim().toLowerCase();
    return offeredCatalogue().filter((e) => !q || [e.id, e.name, e.description, e.category].join(" ").toLowerCase().includes(q));
  }, [query]);
  const groups = useMemo(() => {
    const by = new Map<string, CatalogueEntry[]>();
    for (const e of entries) by.set(e.category, [...(by.get(e.category) ?? []), e]);
    return [...by.entries()];
  }, [entries]);
  return (
    <div className="market-tab" data-testid="market-catalog">
      <NodeRuntimeRow />
      <input className="text-input market-search" placeholder="Поиск по каталогу" value={query} onChange={(e) => setQuery(e.target.value)} />
      {groups.map(([category, list]) => (
        <section key={category} className="market-group">
          <h3>{category}</h3>
          <div className="market-grid">
            {list.map((entry) => (
              <CatalogCard key={entry.id} entry={entry} account={account} />
            ))}
          </div>
        </section>
      ))}
    </div>
  );
}
