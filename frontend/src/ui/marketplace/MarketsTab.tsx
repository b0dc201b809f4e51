// Plugin marketplaces on GitHub: add one by its repository, browse its plugins and skills, and
// install, update or reinstall them.
import { useEffect, useState } from "react";
import { member } from "../../bridge/bridge";
import { accountPlugins } from "../../tools/tools";
import { forgetMarketplace, readMarketCache, readMarketplace, rememberMarketplace, type Marketplace, type MarketPlugin, type MarketSkill } from "../../tools/plugins/marketplace";
import { connectPluginServers, installMarketPlugin, installMarketSkill, type MarketBridge } from "../../tools/plugins/marketInstall";
import { ActionLine, Card, useAction, useRefresh } from "./shared";

interface Installed {
  plugins: Array<{ marketplace?: unknown; name?: unknown }>;
  skillSources: Set<string>;
  /** The core has answered: what is installed is known. */
  read: boolean;
}

function useInstalled(): Installed {
  const [generation] = useRefresh();
  const [installed, setInstalled] = useState<Installed>({ plugins: [], skillSources: new Set(), read: false });
  useEffect(() => {
    let live = true;
    const plugins = member("pluginsFolderList");
    const sources = member("skillInstalledSources");
    void Promise.all([plugins ? plugins(null).catch(() => []) : [], sources ? sources(null).catch(() => []) : []]).then(([p, s]) => {
      if (!live) return;
      const list = Array.isArray(s) ? (s as Array<{ source?: unknown }>) : [];
      setInstalled({
        plugins: Array.isArray(p) ? p : [],
        skillSources: new Set(list.map((x) => x.source).filter((x): x is string => typeof x === "string")),
        read: true,
      });
    });
    return () => {
      live = false;
    };
  }, [generation]);
  return installed;
}

const bridge = () => (window.velquinDesktop ?? {}) as MarketBridge;

function PluginCard({ plugin, installed, account }: { plugin: MarketPlugin; installed: boolean; account: string | null }) {
  const action = useAction();
  const install = (replace: boolean) =>
    action.run(replace ? "Обновляется…" : "Устанавливается…", async () => {
      const info = await installMarketPlugin(bridge(), plugin, replace);
      const outcome = await connectPluginServers(info, {
        taken: () => new Set(accountPlugins.serverList(account).map((s) => s.id)),
        connect: (config) => accountPlugins.connectServer(account, config),
      });
      const parts = ["Установлен: навыков " + (info.skills?.length ?? 0) + ", команд " + (info.commands?.length ?? 0) + "."];
      if (outcome.connected.length) parts.push("Подключено серверов: " + outcome.connected.length + ", инструментов: " + outcome.tools + ".");
      if (outcome.needs.length) parts.push("Серверам нужны значения (" + outcome.needs.join(", ") + ") — введите их во вкладке «Установленные».");
      if (outcome.failed.length) parts.push("Не подключены: " + outcome.failed.join("; ") + ".");
      return parts.join(" ");
    });
  return (
    <Card
      testId={`market-plugin-${plugin.name}`}
      title={
        <>
          {plugin.name} {installed ? <span className="badge">установлен</span> : null}
        </>
      }
      meta={[plugin.version ? "v" + plugin.version : null, plugin.skills.length ? "навыков: " + plugin.skills.length : null].filter(Boolean).join(" · ")}
    >
      {plugin.description ? <p className="market-text">{plugin.description}</p> : null}
      {plugin.source ? <p className="market-text muted"><code>{plugin.source}</code></p> : <p className="market-text error">{plugin.unsupported}</p>}
      <div className="market-buttons">
        <button className="btn primary small" disabled={!!action.busy || !plugin.source} onClick={() => install(installed)}>
          {installed ? "Обновить" : "Установить"}
        </button>
      </div>
      <ActionLine action={action} />
    </Card>
  );
}

function SkillRow({ skill, installed }: { skill: MarketSkill; installed: boolean }) {
  const action = useAction();
  return (
    <div className="market-row" data-testid={`market-skill-${skill.name}`}>
      <div>
        <div>
          {skill.name} {installed ? <span className="badge">установлен</span> : null}
        </div>
        <div className="muted market-small">из плагина «{skill.plugin}»</div>
      </div>
      <button
        className="btn small"
        disabled={!!action.busy}
        onClick={() =>
          action.run(installed ? "Обновляется…" : "Устанавливается…", async () => {
            const { name } = await installMarketSkill(bridge(), skill, installed);
            return "Навык «" + name + "» установлен.";
          })
        }
      >
        {installed ? "Обновить" : "Установить"}
      </button>
      <ActionLine action={action} />
    </div>
  );
}

function MarketSection({ market, installed, account, update, remove }: { market: Marketplace; installed: Installed; account: string | null; update: () => void; remove: () => void }) {
  const has = (p: MarketPlugin) => installed.plugins.some((x) => x.marketplace === market.repo && x.name === p.name);
  return (
    <section className="market-group" data-testid={`market-${market.repo}`}>
      <div className="market-group-head">
        <h3>
          {market.name} <span className="muted">{market.repo}</span>
        </h3>
        <div className="market-buttons">
          <button className="btn small" onClick={update}>
            Обновить каталог
          </button>
          <button className="btn small danger" onClick={remove}>
            Убрать
          </button>
        </div>
      </div>
      {market.plugins.length === 0 ? <p className="muted">В каталоге нет плагинов.</p> : null}
      <div className="market-grid">
        {market.plugins.map((p) => (
          <PluginCard key={p.id} plugin={p} installed={has(p)} account={account} />
        ))}
      </div>
      {market.skills.length ? (
        <>
          <h4>Навыки</h4>
          {market.skills.map((s) => (
            <SkillRow key={s.id} skill={s} installed={installed.skillSources.has(s.source)} />
          ))}
        </>
      ) : null}
    </section>
  );
}

export function MarketsTab({ account }: { account: string | null }) {
  const [markets, setMarkets] = useState<Marketplace[]>(readMarketCache);
  const [repo, setRepo] = useState("");
  const action = useAction();
  const installed = useInstalled();
  const fetchMarket = (name: string) =>
    action.run("Загружается каталог…", async () => {
      const fetch = member("marketplaceFetch");
      if (!fetch) throw new Error("Маркетплейсы доступны в приложении Velquin Desktop.");
      const catalog = await fetch(name.trim());
      setMarkets(rememberMarketplace(readMarketplace(name.trim(), catalog)));
      setRepo("");
    });
  return (
    <div className="market-tab" data-testid="market-markets" data-view-state={installed.read ? "ready" : "loading"}>
      <form
        className="market-add"
        onSubmit={(e) => {
          e.preventDefault();
          if (repo.trim()) void fetchMarket(repo);
        }}
      >
        <input className="text-input" aria-label="Репозиторий маркетплейса" placeholder="owner/repo на GitHub" value={repo} onChange={(e) => setRepo(e.target.value)} />
        <button className="btn primary small" type="submit" disabled={!repo.trim() || !!action.busy}>
          Добавить маркетплейс
        </button>
      </form>
      <ActionLine action={action} />
      {markets.length === 0 ? <p className="muted">Добавьте маркетплейс — репозиторий GitHub с каталогом .claude-plugin/marketplace.json.</p> : null}
      {markets.map((m) => (
        <MarketSection key={m.repo} market={m} installed={installed} account={account} update={() => void fetchMarket(m.repo)} remove={() => setMarkets(forgetMarketplace(m.repo))} />
      ))}
    </div>
  );
}
