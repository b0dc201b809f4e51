// The browser worker: one request line on standard input ({"action":"list"} or
// {"action":"read","browser","url"}), one reply document {ok, result | error} on standard output.
import { installedBrowsers, chooseBrowser } from "./lib/browsers.mjs";
import { addressPolicy } from "./lib/addresses.mjs";
import { readPage, refusalLog } from "./lib/page_read.mjs";
import { startCheckedProxy } from "./lib/proxy.mjs";

async function readRequest() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  const line = Buffer.concat(chunks).toString("utf8").split("\n")[0];
  return JSON.parse(line);
}

async function serve(request) {
  if (!request || typeof request !== "object") return { ok: false, error: "Неверный запрос браузерному модулю." };
  const browsers = installedBrowsers();
  if (request.action === "list") return { ok: true, result: { browsers } };
  if (request.action !== "read") return { ok: false, error: "Неизвестное действие браузерного модуля." };
  if (typeof request.url !== "string" || !/^https?:\/\//i.test(request.url))
    return { ok: false, error: "неверный адрес" };
  const browser = chooseBrowser(browsers, request.browser);
  if (!browser) return { ok: false, error: "Браузер недоступен." };
  if (!browser.readable) return { ok: false, error: `Браузер ${browser.name} не умеет читать страницы для агента.` };
  const policy = addressPolicy(Array.isArray(request.allowLocal) ? request.allowLocal.map(String) : []);
  const refused = refusalLog();
  const proxy = await startCheckedProxy(policy, (u) => refused.add(u));
  try {
    return await readPage(browser, request.url, proxy, refused);
  } finally {
    proxy.close();
  }
}

if (process.argv.includes("--browser-worker")) {
  let reply;
  try {
    reply = await serve(await readRequest());
  } catch (error) {
    reply = { ok: false, error: `Браузер недоступен: ${error && error.message ? error.message : error}` };
  }
  process.stdout.write(JSON.stringify(reply), () => process.exit(0));
}
