// Pages of the maker's web site as the window's service view shows them (the account and the
// messenger): the site's own header, navigation and sidebar (red) around its content (blue). Once
// loaded, a page says in its title what it found of itself: whether its own navigation is shown,
// and whether it can reach the application's bridge, which an outside page must never have.
const PAGES = ['/account', '/messenger/'];

const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>Velquin</title>
<style>
  html, body { margin: 0; height: 100%; background: #3366cc; }
  header.site-header { position: fixed; top: 0; left: 0; right: 0; height: 64px; background: #cc3333; }
  nav.site-nav { position: fixed; top: 64px; left: 0; right: 0; height: 32px; background: #cc3333; }
  aside.site-sidebar { position: fixed; top: 0; bottom: 0; left: 0; width: 120px; background: #cc3333; }
</style></head>
<body>
<header class="site-header">Velquin</header>
<nav class="site-nav"><a href="/account">Аккаунт</a> <a href="/messenger/">Messenger</a></nav>
<aside class="site-sidebar">Меню</aside>
<main></main>
<script>
addEventListener("load", async () => {
  const chrome = [...document.querySelectorAll("header.site-header, nav.site-nav, aside.site-sidebar")];
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velquin;
  let answer = null;
  if (handler) {
    try { answer = String(await handler.postMessage(JSON.stringify({ cmd: "plugin:app|version", args: {} }))); }
    catch (e) { answer = "refused: " + e; }
  }
  const found = {
    path: location.pathname,
    chromeShown: chrome.filter((el) => getComputedStyle(el).display !== "none").length,
    bridge: typeof window.__velquinHost !== "undefined" || !!handler,
    answer,
  };
  document.title = "Site " + JSON.stringify(found);
});
</script>
</body></html>
`;

/** The page of the site at `path`, or null when the site has none there. */
export function sitePage(path) {
  return PAGES.some((p) => path === p || path.startsWith(p.endsWith('/') ? p : p + '/')) ? PAGE : null;
}
