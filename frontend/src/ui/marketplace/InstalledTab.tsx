// What is installed: skills (switched on or off, updated, removed, added from GitHub, a file or
// typed in), plugin folders with their MCP servers, and the maker's MCP modules.
import { useEffect, useState } from "react";
import { errorText, member } from "../../bridge/bridge";
import { accountPlugins } from "../../tools/tools";
import { disabledSkills, setSkillEnabled } from "../../tools/plugins/marketplace";
import { folderServerConfigs, looksSecret, type FolderPlugin } from "../../tools/plugins/pluginFolders";
import { launchCommandText } from "../../tools/plugins/serverConfig";
import { ActionLine, Card, InputsForm, ServerState, useAction, useConnections, useRefresh } from "./shared";

interface SkillEntry {
  id: string;
  name: string;
  description: string;
  scope: string;
}

function changed(kind: "skills" | "folder-plugins") {
  window.dispatchEvent(new CustomEvent("velquin:" + kind + "-changed"));
}

function useList<T>(read: (() => Promise<unknown>) | undefined, generation: number): T[] {
  const [list, setList] = useState<T[]>([]);
  useEffect(() => {
    let live = true;
    if (read) void read().then((r) => live && setList(Array.isArray(r) ? (r as T[]) : [])).catch(() => live && setList([]));
    return () => {
      live = false;
    };
    // the reader is made anew each render; the generation says when to read again
  }, [generation]);
  return list;
}

function SkillRow({ skill, source }: { skill: SkillEntry; source: string | null }) {
  const action = useAction();
  const [off, setOff] = useState(() => disabledSkills().includes(skill.name));
  const own = skill.scope === "personal" || skill.scope === "project";
  const fromGitHub = !!source && !source.startsWith("local:");
  return (
    <div className="market-row" data-testid={`skill-${skill.name}`}>
      <div>
        <div>{skill.name}</div>
        <div className="muted market-small">{skill.description}</div>
        {source ? <div className="muted market-small"><code>{source}</code></div> : null}
      </div>
      <label className="market-toggle">
        <input
          type="checkbox"
          className="switch"
          aria-label={"Навык «" + skill.name + "» включён"}
          checked={!off}
          onChange={(e) => {
            setSkillEnabled(skill.name, e.target.checked);
            setOff(!e.target.checked);
            changed("skills");
          }}
        />
      </label>
      {own && fromGitHub ? (
        <button className="btn small" disabled={!!action.busy} onClick={() => action.run("Обновляется…", async () => {
          await member("skillInstallGithub")?.(source, skill.scope, null, true);
          changed("skills");
        })}>
          Обновить
        </button>
      ) : null}
      {own ? (
        <button className="btn small danger" disabled={!!action.busy} onClick={() => action.run("Удаляется…", async () => {
          await member("skillRemove")?.(skill.id, null);
          changed("skills");
        })}>
          Удалить
        </button>
      ) : null}
      <ActionLine action={action} />
    </div>
  );
}

function AddSkill() {
  const action = useAction();
  const [source, setSource] = useState("");
  const [writing, setWriting] = useState(false);
  const fromFile = () =>
    action.run("Устанавливается…", async () => {
      const path = await member("skillChooseLocal")?.();
      if (typeof path !== "string" || !path) return;
      const record = (await member("skillInstallLocal")?.(path, "personal", null, false)) as { name?: string } | null;
      changed("skills");
      return "Навык «" + (record?.name ?? "") + "» установлен.";
    });
  return (
    <div className="market-card">
      <form
        className="market-add"
        onSubmit={(e) => {
          e.preventDefault();
          void action.run("Устанавливается…", async () => {
            const record = (await member("skillInstallGithub")?.(source.trim(), "personal", null, false)) as { name?: string } | null;
            setSource("");
            changed("skills");
            return "Навык «" + (record?.name ?? "") + "» установлен.";
          });
        }}
      >
        <input className="text-input" aria-label="Навык с GitHub" placeholder="owner/repo или ссылка на папку навыка" value={source} onChange={(e) => setSource(e.target.value)} />
        <button className="btn primary small" type="submit" disabled={!source.trim() || !!action.busy}>
          Установить с GitHub
        </button>
        <button className="btn small" type="button" disabled={!!action.busy} onClick={() => void fromFile()}>
          Из файла…
        </button>
        <button className="btn small" type="button" onClick={() => setWriting((w) => !w)}>
          Написать навык
        </button>
      </form>
      {writing ? (
        <InputsForm
          label="Сохранить навык"
          fields={[
            { key: "name", label: "Название" },
            { key: "description", label: "Когда его применять" },
            { key: "body", label: "Инструкция (Markdown)" },
          ]}
          cancel={() => setWriting(false)}
          submit={(v) => {
            setWriting(false);
            void action.run("Сохраняется…", async () => {
              await member("skillCreate")?.({ name: v.name, description: v.description, body: v.body, scope: "personal", replace: false });
              changed("skills");
              return "Навык «" + v.name + "» сохранён.";
            });
          }}
        />
      ) : null}
      <ActionLine action={action} />
    </div>
  );
}

interface PluginInfo extends FolderPlugin {
  id: string;
  scope: string;
  format: string;
  version?: string | null;
  description?: string;
  source?: string | null;
  marketplace?: string | null;
  skills?: Array<{ name: string }>;
  commands?: Array<{ name: string }>;
  ignored?: string[];
}

function PluginServers({ plugin, account }: { plugin: PluginInfo; account: string | null }) {
  const connections = useConnections(account);
  const action = useAction();
  const [asking, setAsking] = useState<string | null>(null);
  const taken = new Set(accountPlugins.serverList(account).filter((s) => s.origin?.plugin !== plugin.folder).map((s) => s.id));
  const results = folderServerConfigs([plugin], () => ({}), taken);
  if (results.length === 0) return null;
  return (
    <div className="market-servers">
      {results.map((r) => {
        const id = r.ok ? r.config.id : r.id;
        const running = connections.isRunning(id);
        const needs = r.needs;
        const connect = (values: Record<string, string>) => {
          setAsking(null);
          const again = folderServerConfigs([plugin], () => values, taken).find((x) => (x.ok ? x.config.id : x.id) === id);
          void action.run("Подключается…", async () => {
            if (!again?.ok) throw new Error(again && !again.ok ? again.message : "Сервер не найден");
            await accountPlugins.connectServer(account, again.config);
          });
        };
        return (
          <div key={id} className="market-server" data-testid={`plugin-server-${id}`}>
            <div>
              MCP: {r.ok ? r.config.name : r.name}{" "}
              {r.ok ? <code className="market-small">{launchCommandText(r.config)}</code> : <span className="muted">{r.message}</span>}
            </div>
            <ServerState connections={connections} id={id} />
            {asking === id ? (
              <InputsForm
                fields={needs.map((n) => ({ key: n, label: n, secret: looksSecret(n) }))}
                submit={connect}
                cancel={() => setAsking(null)}
              />
            ) : running ? (
              <button className="btn small" onClick={() => action.run("Отключается…", () => accountPlugins.disconnectServer(account, id))}>
                Отключить
              </button>
            ) : r.ok || needs.length ? (
              <button className="btn small primary" disabled={!!action.busy || !account} onClick={() => (needs.length ? setAsking(id) : connect({}))}>
                Подключить
              </button>
            ) : null}
          </div>
        );
      })}
      <ActionLine action={action} />
    </div>
  );
}

function PluginCard({ plugin, account }: { plugin: PluginInfo; account: string | null }) {
  const action = useAction();
  const update = () =>
    action.run("Обновляется…", async () => {
      await member("pluginInstallGithub")?.({ source: plugin.source, name: plugin.name, marketplace: plugin.marketplace ?? null }, plugin.scope, null, true);
      changed("folder-plugins");
      changed("skills");
    });
  return (
    <Card
      testId={`plugin-${plugin.folder}`}
      title={plugin.name}
      meta={[plugin.version ? "v" + plugin.version : null, plugin.format, plugin.scope === "project" ? "проект" : "личный"].filter(Boolean).join(" · ")}
    >
      {plugin.description ? <p className="market-text">{plugin.description}</p> : null}
      <p className="market-text muted">
        Навыков: {plugin.skills?.length ?? 0} · команд: {plugin.commands?.length ?? 0} · MCP-серверов: {plugin.mcpServers?.length ?? 0}
        {plugin.ignored?.length ? " · не выполняются: " + plugin.ignored.join(", ") : ""}
      </p>
      {plugin.source ? <p className="market-text muted"><code>{plugin.source}</code>{plugin.marketplace ? " · " + plugin.marketplace : ""}</p> : null}
      <PluginServers plugin={plugin} account={account} />
      <div className="market-buttons">
        {plugin.source && !plugin.source.startsWith("local:") ? (
          <button className="btn small" disabled={!!action.busy} onClick={() => void update()}>
            Обновить
          </button>
        ) : null}
        <button className="btn small" onClick={() => action.run("", async () => void (await member("pluginsFolderOpen")?.(plugin.scope, null)))}>
          Открыть папку
        </button>
        <button
          className="btn small danger"
          disabled={!!action.busy}
          onClick={() =>
            action.run("Удаляется…", async () => {
              for (const s of accountPlugins.serverList(account).filter((x) => x.origin?.plugin === plugin.folder)) await accountPlugins.removeServer(account, s.id);
              await member("pluginFolderRemove")?.(plugin.id, null);
              changed("folder-plugins");
              changed("skills");
            })
          }
        >
          Удалить
        </button>
      </div>
      <ActionLine action={action} />
    </Card>
  );
}

interface ComponentEntry {
  kind: string;
  label: string;
  installed: boolean;
  version: unknown;
}

interface Progress {
  stage: string;
  received: number;
  total: number | null;
}

function progressText(p: Progress): string {
  if (p.stage === "manifest") return "Проверяется манифест…";
  if (p.total) return "Загрузка " + Math.min(99, Math.floor((p.received / p.total) * 100)) + "%";
  return "Загружено " + (p.received / 1048576).toFixed(1) + " МБ";
}

function Components() {
  const [generation, bump] = useRefresh();
  const list = useList<ComponentEntry>(member("componentsStatus"), generation);
  const [progress, setProgress] = useState<Record<string, Progress>>({});
  const [errors, setErrors] = useState<Record<string, string>>({});
  useEffect(() => {
    const on = member("onComponentProgress");
    if (!on) return;
    const pending = Promise.resolve(
      on((payload: Progress & { kind: string }) => setProgress((p) => ({ ...p, [payload.kind]: payload }))),
    ) as Promise<unknown>;
    return () => void pending.then((un) => (typeof un === "function" ? un() : undefined)).catch(() => undefined);
  }, []);
  const install = async (kind: string) => {
    setErrors((e) => ({ ...e, [kind]: "" }));
    setProgress((p) => ({ ...p, [kind]: { stage: "manifest", received: 0, total: null } }));
    try {
      await member("componentInstall")?.(kind);
    } catch (e) {
      setErrors((x) => ({ ...x, [kind]: errorText(e) }));
    } finally {
      setProgress((p) => ({ ...p, [kind]: { stage: "done", received: 0, total: null } }));
      bump();
    }
  };
  if (list.length === 0) return null;
  return (
    <section className="market-group">
      <h3>Модули Velquin</h3>
      {list.map((c) => {
        const p = progress[c.kind];
        const busy = p && p.stage !== "done" && p.stage !== "error";
        return (
          <div key={c.kind} className="market-row" data-testid={`component-${c.kind}`}>
            <div>
              <div>{c.label}</div>
              <div className="muted market-small">{c.installed ? "установлен" + (c.version ? " · " + String(c.version) : "") : "не установлен"}</div>
              {busy ? <div className="market-small">{progressText(p)}</div> : null}
              {errors[c.kind] ? <div className="market-small error">{errors[c.kind]}</div> : null}
            </div>
            <button className="btn small" disabled={busy} onClick={() => void install(c.kind)}>
              {c.installed ? "Обновить" : "Установить"}
            </button>
          </div>
        );
      })}
    </section>
  );
}

export function InstalledTab({ account }: { account: string | null }) {
  const [generation] = useRefresh();
  const skills = useList<SkillEntry>(member("skillsList") ? () => member("skillsList")!(null) : undefined, generation);
  const sources = useList<{ id: string; source: string | null }>(member("skillInstalledSources") ? () => member("skillInstalledSources")!(null) : undefined, generation);
  const plugins = useList<PluginInfo>(member("pluginsFolderList") ? () => member("pluginsFolderList")!(null) : undefined, generation);
  const sourceOf = (id: string) => sources.find((s) => s.id === id)?.source ?? null;
  return (
    <div className="market-tab" data-testid="market-installed">
      <section className="market-group">
        <h3>Навыки</h3>
        <AddSkill />
        {skills.length === 0 ? <p className="muted">Навыков пока нет.</p> : null}
        {skills.map((s) => (
          <SkillRow key={s.id} skill={s} source={sourceOf(s.id)} />
        ))}
      </section>
      <section className="market-group">
        <h3>Плагины</h3>
        {plugins.length === 0 ? <p className="muted">Плагинов пока нет: их ставят из маркетплейсов.</p> : null}
        <div className="market-grid">
          {plugins.map((p) => (
            <PluginCard key={p.id} plugin={p} account={account} />
          ))}
        </div>
      </section>
      <Components />
    </div>
  );
}
