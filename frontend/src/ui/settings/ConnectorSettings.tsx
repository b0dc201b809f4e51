// The account's remote MCP servers in the connectors section: each row tells where the server
// stands and offers its sign-in, the cancel of a running one and the sign-out; a server is added
// by its address.
import { useCallback, useEffect, useState } from "react";
import { errorText, member, rawErrorText } from "../../bridge/bridge";
import { useAuth } from "../../context/AppContext";
import { accountPlugins, connectorRow, readSignInStatus, remoteServerConfig, saveServer, removeServer, NOT_SIGNED_IN, SIGN_IN_CANCELLED, type ConnectorAction, type ServerConfig, type SignInStatus } from "../../tools/tools";

const ACTION_LABELS: Record<ConnectorAction, string> = {
  connect: "Подключить",
  signIn: "Войти",
  cancel: "Отменить вход",
  signOut: "Выйти",
};

function ServerRow({ account, config, onRemoved }: { account: string; config: ServerConfig; onRemoved: () => void }) {
  const url = config.url ?? "";
  const connections = accountPlugins.connectionsFor(account);
  const [connection, setConnection] = useState(() => connections.status(config.id));
  const [signIn, setSignIn] = useState<SignInStatus>(NOT_SIGNED_IN);
  const [signingIn, setSigningIn] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [now, setNow] = useState(() => Date.now() / 1000);

  const readStatus = useCallback(async () => {
    const status = member("mcpOAuthStatus");
    if (!status || !url) return;
    try {
      setSignIn(readSignInStatus(await status(url)));
    } catch (e) {
      setError(errorText(e));
    }
  }, [url]);

  useEffect(() => {
    setConnection(connections.status(config.id));
    void readStatus();
    return connections.onStatus((id, status) => {
      if (id !== config.id) return;
      setConnection(status);
      setNow(Date.now() / 1000);
      if (status.status !== "starting") void readStatus();
    });
  }, [connections, config.id, readStatus]);

  const act = async (action: ConnectorAction) => {
    setError(null);
    try {
      if (action === "cancel") {
        await member("mcpOAuthCancel")?.(url);
        return;
      }
      if (action === "signIn") {
        const start = member("mcpOAuthSignIn");
        if (!start) throw new Error("Вход в сервисы MCP доступен только в приложении Velquin Desktop");
        setSigningIn(true);
        try {
          await start(url);
        } finally {
          setSigningIn(false);
        }
        await readStatus();
      }
      if (action === "signOut") {
        await member("mcpOAuthSignOut")?.(url);
        await connections.stop(config.id);
        await readStatus();
        return;
      }
      await accountPlugins.reconnect(account, config.id);
    } catch (e) {
      if (rawErrorText(e) !== SIGN_IN_CANCELLED) setError(errorText(e));
    }
  };

  const row = connectorRow({ connection, signIn, signingIn, toolCount: connections.toolCount(config.id), nowSeconds: now });
  return (
    <div className="setting-row column" data-testid={`connector-${config.id}`}>
      <div className="setting-row">
        <span>
          {config.name ?? config.id}
          <span className="muted"> · {url}</span>
        </span>
        <span className="muted" data-testid={`connector-state-${config.id}`}>
          {row.text}
        </span>
      </div>
      <div className="setting-row">
        <span>
          {row.actions.map((a) => (
            <button key={a} className="btn small" data-testid={`connector-${a}-${config.id}`} onClick={() => void act(a)}>
              {ACTION_LABELS[a]}
            </button>
          ))}
        </span>
        <button
          className="btn small"
          data-testid={`connector-remove-${config.id}`}
          onClick={() => {
            void connections.stop(config.id);
            removeServer(account, config.id);
            onRemoved();
          }}
        >
          Удалить
        </button>
      </div>
      {error ? (
        <div className="error-text" role="alert" data-testid={`connector-error-${config.id}`}>
          {error}
        </div>
      ) : null}
    </div>
  );
}

function AddServer({ account, servers, onAdded }: { account: string; servers: ServerConfig[]; onAdded: (id: string) => void }) {
  const [address, setAddress] = useState("");
  const [name, setName] = useState("");
  const [error, setError] = useState<string | null>(null);
  const add = async () => {
    setError(null);
    try {
      const config = remoteServerConfig(address, name, new Set(servers.map((s) => s.id)));
      await saveServer(account, config, {});
      setAddress("");
      setName("");
      onAdded(config.id);
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <div className="setting-row column">
      <label className="setting-row">
        <span>Адрес сервера</span>
        <input className="text-input" data-testid="connector-add-url" placeholder="https://mcp.example.com/mcp" spellCheck={false} value={address} onChange={(e) => setAddress(e.target.value)} onKeyDown={(e) => e.key === "Enter" && void add()} />
      </label>
      <label className="setting-row">
        <span>Название</span>
        <input className="text-input" data-testid="connector-add-name" value={name} onChange={(e) => setName(e.target.value)} />
      </label>
      <div className="setting-row">
        <span />
        <button className="btn small" data-testid="connector-add" disabled={!address.trim()} onClick={() => void add()}>
          Добавить
        </button>
      </div>
      {error ? (
        <div className="error-text" role="alert" data-testid="connector-add-error">
          {error}
        </div>
      ) : null}
    </div>
  );
}

export function ConnectorSettings({ rows }: { rows: Set<string> }) {
  const { accountKey } = useAuth();
  const [version, setVersion] = useState(0);
  if (!accountKey) return <p className="muted">Серверы MCP подключаются после входа в аккаунт Velquin.</p>;
  if (!accountPlugins.available()) return <p className="muted">Серверы MCP доступны только в приложении Velquin Desktop.</p>;
  const servers = accountPlugins.serverList(accountKey).filter((s) => s.transport === "http");
  return (
    <div key={version}>
      {rows.has("servers") ? (
        servers.length ? (
          servers.map((s) => <ServerRow key={s.id} account={accountKey} config={s} onRemoved={() => setVersion((v) => v + 1)} />)
        ) : (
          <p className="muted">Удалённых серверов пока нет.</p>
        )
      ) : null}
      {rows.has("add-server") ? (
        <AddServer
          account={accountKey}
          servers={servers}
          onAdded={(id) => {
            setVersion((v) => v + 1);
            void accountPlugins.reconnect(accountKey, id).catch(() => undefined);
          }}
        />
      ) : null}
    </div>
  );
}
