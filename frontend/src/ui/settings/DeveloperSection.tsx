import { useEffect, useState } from "react";
import { useNotices } from "../../context/AppContext";
import { errorText, member } from "../../bridge/bridge";
import { APP_VERSION } from "../../boot/site";
import { deploymentProfile } from "../../boot/profile";
import { detectPlatform, platformName } from "../../platform/environment";
import { redactProviderText } from "../../model/errors";
import { strangerNotice, strangerProgram, strangerQuestionText, strangerQuestionTitle, untrustedStranger, type StrangerServer } from "../../tools/plugins/strangerServer";

export const LOCAL_MCP_SERVICES = ["draw", "notes", "worker", "runtime"] as const;

export interface LocalMcpLine {
  service: string;
  name: string;
  state: "running" | "stopped" | "not-built" | "error";
  mcpUrl: string | null;
  detail: string | null;
  /** A server answers at the address that this application did not start. */
  foreign: boolean;
  /** Such a server the person has not said yes to: the core hands it nothing. */
  stranger: StrangerServer | null;
  /** The `[mcp_servers.…]` block an outside Codex pastes to run the server's bridge itself. */
  config: string | null;
  /** Every client configuration the core wrote, or why there is none yet. */
  configs: { json: string | null; codexToml: string | null; shell: string | null } | null;
  configError: string | null;
}

// A status or refusal of the core as one line of the list; whatever the core says is redacted first.
export function localMcpLine(service: string, answer: { ok: true; value: unknown } | { ok: false; error: unknown }): LocalMcpLine {
  if (!answer.ok) {
    const text = errorText(answer.error);
    const none = { mcpUrl: null, foreign: false, stranger: null, config: null, configs: null, configError: null };
    if (text.startsWith("not_built")) return { service, name: service, state: "not-built", detail: null, ...none };
    return { service, name: service, state: "error", detail: redactProviderText(text), ...none };
  }
  const v = (answer.value && typeof answer.value === "object" ? answer.value : {}) as Record<string, unknown>;
  const str = (x: unknown) => (typeof x === "string" && x.trim() ? x.trim() : null);
  const lastError = str(v.lastError);
  const configs = (v.clientConfigs && typeof v.clientConfigs === "object" ? v.clientConfigs : {}) as Record<string, unknown>;
  const stranger = untrustedStranger(v);
  return {
    service,
    name: str(v.displayName) ?? str(v.name) ?? service,
    state: v.running === true ? "running" : "stopped",
    mcpUrl: str(v.mcpUrl),
    detail: lastError ? redactProviderText(lastError) : null,
    foreign: v.running === true && v.foreign === true,
    stranger,
    // a client pasted from here would talk to the stranger
    config: configs.available === true && !stranger ? str(configs.codexToml) : null,
    configs: configs.available === true && !stranger ? { json: str(configs.json), codexToml: str(configs.codexToml), shell: str(configs.shell) } : null,
    configError: stranger ? "Сначала подтвердите, что сервер на этом порту ваш." : configs.available === true ? null : (str(configs.error) ?? null),
  };
}

const STATE_TEXT: Record<LocalMcpLine["state"], string> = {
  running: "Работает",
  stopped: "Остановлен",
  "not-built": "Не готов в этой сборке",
  error: "Ошибка",
};

export const DESIGN_SERVICE = "design";

function readLine(service: string): Promise<LocalMcpLine> {
  const ask = service === DESIGN_SERVICE ? () => member("getDesignMcpStatus")?.() : () => member("getLocalMcpStatus")?.(service);
  return Promise.resolve()
    .then(ask)
    .then(
      (value: unknown) => {
        const line = localMcpLine(service, { ok: true, value });
        return service === DESIGN_SERVICE && line.name === service ? { ...line, name: "Velquin Design" } : line;
      },
      (error: unknown) => localMcpLine(service, { ok: false, error }),
    );
}

// The four servers' statuses and the design server's, read once for the list and the
// configurations below it; one line is read again after the person's answer about it.
function useLocalMcpLines(): { status: unknown; lines: LocalMcpLine[] | null; reread: (service: string) => void } {
  const status = member("getLocalMcpStatus");
  const [lines, setLines] = useState<LocalMcpLine[] | null>(null);
  useEffect(() => {
    let live = true;
    if (!status) return;
    const services: string[] = [...LOCAL_MCP_SERVICES, ...(member("getDesignMcpStatus") ? [DESIGN_SERVICE] : [])];
    void Promise.all(services.map(readLine)).then((all) => live && setLines(all));
    return () => {
      live = false;
    };
  }, [status]);
  const reread = (service: string) =>
    void readLine(service).then((line) => setLines((all) => all?.map((l) => (l.service === service ? line : l)) ?? all));
  return { status, lines, reread };
}

// The person says this stranger is theirs: asked in a dialog that names the port and the program.
function StrangerNotice({ line, reread }: { line: LocalMcpLine & { stranger: StrangerServer }; reread: (service: string) => void }) {
  const [asking, setAsking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const { stranger } = line;
  const approve = async () => {
    setError(null);
    try {
      if (line.service === DESIGN_SERVICE) await member("approveDesignMcp")?.(stranger.listener);
      else await member("approveLocalMcp")?.(line.service, stranger.listener);
      setAsking(false);
      reread(line.service);
    } catch (e) {
      setError(errorText(e));
    }
  };
  const title = strangerQuestionTitle(stranger);
  return (
    <div className="column" data-testid={`stranger-${line.service}`}>
      <div className="error-text">{strangerNotice(stranger)}</div>
      <div>
        <code data-no-translate>{strangerProgram(stranger)}</code>
      </div>
      {asking ? (
        <div className="dialog" role="dialog" aria-label={title}>
          <strong>{title}</strong>
          <p>{strangerQuestionText(line.name)}</p>
          <code data-no-translate>{strangerProgram(stranger)}</code>
          <div className="dialog-buttons">
            <button className="btn small" onClick={() => setAsking(false)}>
              Отклонить
            </button>
            <button className="btn small primary" onClick={() => void approve()}>
              Доверять
            </button>
          </div>
        </div>
      ) : (
        <button className="btn small" onClick={() => setAsking(true)}>
          Это мой сервер…
        </button>
      )}
      {error ? (
        <span className="error-text" role="alert">
          {error}
        </span>
      ) : null}
    </div>
  );
}

function LocalMcpList({ status, lines, reread }: { status: unknown; lines: LocalMcpLine[] | null; reread: (service: string) => void }) {
  if (!status) return <span className="muted">Локальные MCP-серверы доступны в приложении Velquin Desktop.</span>;
  if (!lines) return <span className="muted">Загрузка…</span>;
  if (lines.every((l) => l.state === "not-built")) return <span className="muted">Локальные MCP-серверы пока не готовы в этой сборке.</span>;
  return (
    <ul className="settings-list" data-testid="local-mcp">
      {lines.map((l) => (
        <li key={l.service} className="row spread" data-service={l.service}>
          <span data-no-translate>{l.name}</span>
          <span className="muted">
            {STATE_TEXT[l.state]}
            {l.mcpUrl ? <code data-no-translate> {l.mcpUrl}</code> : null}
          </span>
          {l.stranger ? (
            <StrangerNotice line={{ ...l, stranger: l.stranger }} reread={reread} />
          ) : l.foreign ? (
            <span className="muted">Отвечает сервер, который запустило не приложение; вы подтвердили, что он ваш.</span>
          ) : null}
          {l.detail ? (
            <span className="error-text">
              {l.detail}
            </span>
          ) : null}
          {l.config ? (
            <details>
              <summary>Настройка для Codex</summary>
              <pre data-no-translate>{l.config}</pre>
            </details>
          ) : null}
        </li>
      ))}
    </ul>
  );
}

// What another MCP client needs to run each server itself: a JSON entry, Codex's TOML and a shell line.
function ClientConfigs({ lines }: { lines: LocalMcpLine[] | null }) {
  const built = (lines ?? []).filter((l) => l.state !== "not-built");
  if (!lines) return <span className="muted">Загрузка…</span>;
  if (!built.length) return <span className="muted">Конфигурации MCP-клиентов пока не готовы в этой сборке.</span>;
  const kinds = [
    ["json", "JSON"],
    ["codexToml", "Codex (TOML)"],
    ["shell", "Командная строка"],
  ] as const;
  return (
    <ul className="settings-list">
      {built.map((l) => (
        <li key={l.service} data-service={l.service}>
          <div data-no-translate>{l.name}</div>
          {l.configs ? (
            kinds.map(([key, label]) =>
              l.configs?.[key] ? (
                <details key={key}>
                  <summary>{label}</summary>
                  <pre data-no-translate>{l.configs[key]}</pre>
                </details>
              ) : null,
            )
          ) : (
            <div className="muted">
              {/* the core's own words, which name the folders to check: nothing to redact, and a
                  redacted folder would read as "[…]" */}
              {l.configError ?? "—"}
            </div>
          )}
        </li>
      ))}
    </ul>
  );
}

export function DeveloperRows({ rows }: { rows: Set<string> }) {
  const { notify } = useNotices();
  const openLogs = member("openLogs");
  const [error, setError] = useState<string | null>(null);
  const mcp = useLocalMcpLines();
  const open = () => {
    setError(null);
    Promise.resolve(openLogs?.()).catch((e: unknown) => {
      setError(errorText(e));
      notify("Не удалось открыть логи", errorText(e), "error");
    });
  };
  return (
    <>
      {rows.has("versions") ? (
        <div className="setting-row column" data-testid="developer-versions">
          <div className="row spread">
            <span>Версия приложения</span>
            <code data-no-translate>{APP_VERSION}</code>
          </div>
          <div className="row spread">
            <span>Сборка</span>
            <code data-no-translate>{deploymentProfile().edition}</code>
          </div>
          <div className="row spread">
            <span>Система</span>
            <code data-no-translate>{platformName(detectPlatform()) ?? navigator.platform}</code>
          </div>
        </div>
      ) : null}
      {rows.has("logs") ? (
        <div className="setting-row column">
          <div className="row spread">
            <span>Логи приложения</span>
            <button className="btn small" disabled={!openLogs} onClick={open}>
              Открыть папку логов
            </button>
          </div>
          {!openLogs ? <span className="muted">Логи доступны в приложении Velquin Desktop.</span> : null}
          {error ? (
            <span className="error-text" role="alert" data-no-translate>
              {error}
            </span>
          ) : null}
        </div>
      ) : null}
      {rows.has("local-mcp") ? (
        <div className="setting-row column">
          <LocalMcpList {...mcp} />
        </div>
      ) : null}
      {rows.has("client-configs") ? (
        <div className="setting-row column" data-testid="client-configs">
          <ClientConfigs lines={mcp.lines} />
        </div>
      ) : null}
    </>
  );
}
