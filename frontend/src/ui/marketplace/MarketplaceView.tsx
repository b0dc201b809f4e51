// The marketplace: the catalogue of MCP servers, plugin marketplaces on GitHub, what is installed,
// and the user's own servers. The last tab chosen is kept on this device.
import { useState } from "react";
import { useAuth } from "../../context/AppContext";
import { readText, writeText } from "../../storage/local";
import { MARKET_TAB_KEY } from "../../tools/plugins/marketplace";
import { accountPlugins } from "../../tools/tools";
import { CatalogTab } from "./CatalogTab";
import { MarketsTab } from "./MarketsTab";
import { InstalledTab } from "./InstalledTab";
import { ServersTab } from "./ServersTab";

const TABS = [
  ["catalog", "Каталог"],
  ["markets", "Маркетплейсы"],
  ["installed", "Установленные"],
  ["servers", "Мои серверы"],
] as const;

type Tab = (typeof TABS)[number][0];

function storedTab(): Tab {
  const t = readText(MARKET_TAB_KEY);
  return TABS.some(([id]) => id === t) ? (t as Tab) : "catalog";
}

export function MarketplaceView() {
  const { accountKey } = useAuth();
  const [tab, setTab] = useState<Tab>(storedTab);
  const choose = (t: Tab) => {
    setTab(t);
    writeText(MARKET_TAB_KEY, t);
  };
  return (
    <div className="market" data-testid="marketplace">
      <div className="market-header">
        <div className="tabs" role="tablist" aria-label="Маркетплейс">
          {TABS.map(([id, label]) => (
            <button key={id} role="tab" aria-selected={tab === id} className={tab === id ? "tab active" : "tab"} onClick={() => choose(id)}>
              {label}
            </button>
          ))}
        </div>
      </div>
      {!accountPlugins.available() ? <div className="banner">MCP доступен только в приложении Velquin Desktop</div> : null}
      <div className="market-body">
        {tab === "catalog" ? <CatalogTab account={accountKey} /> : null}
        {tab === "markets" ? <MarketsTab account={accountKey} /> : null}
        {tab === "installed" ? <InstalledTab account={accountKey} /> : null}
        {tab === "servers" ? <ServersTab account={accountKey} /> : null}
      </div>
    </div>
  );
}
