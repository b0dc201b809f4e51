// The web browsers installed here, found by their desktop entries and by their programs on the
// search path. Only those of the Chromium family can be driven for a page read.
import fs from "node:fs";
import path from "node:path";

const KNOWN = [
  { id: "chromium", name: "Chromium", engine: "chromium", programs: ["chromium", "chromium-browser"] },
  { id: "chrome", name: "Google Chrome", engine: "chromium", programs: ["google-chrome", "google-chrome-stable"] },
  { id: "edge", name: "Microsoft Edge", engine: "chromium", programs: ["microsoft-edge", "microsoft-edge-stable"] },
  { id: "brave", name: "Brave", engine: "chromium", programs: ["brave-browser", "brave"] },
  { id: "vivaldi", name: "Vivaldi", engine: "chromium", programs: ["vivaldi", "vivaldi-stable"] },
  { id: "opera", name: "Opera", engine: "chromium", programs: ["opera"] },
  { id: "firefox", name: "Firefox", engine: "firefox", programs: ["firefox", "firefox-esr"] },
];

function isExecutable(file) {
  try {
    const st = fs.statSync(file);
    if (!st.isFile()) return false;
    fs.accessSync(file, fs.constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

function searchPath(env) {
  return (env.PATH || "/usr/local/bin:/usr/bin:/bin").split(":").filter((d) => path.isAbsolute(d));
}

function findProgram(name, env) {
  if (path.isAbsolute(name)) return isExecutable(name) ? name : null;
  for (const dir of searchPath(env)) {
    const file = path.join(dir, name);
    if (isExecutable(file)) return file;
  }
  return null;
}

function applicationDirs(env) {
  const home = env.HOME || "";
  const dataHome = env.XDG_DATA_HOME && path.isAbsolute(env.XDG_DATA_HOME) ? env.XDG_DATA_HOME : path.join(home, ".local/share");
  const dataDirs = (env.XDG_DATA_DIRS || "/usr/local/share:/usr/share").split(":").filter((d) => path.isAbsolute(d));
  return [dataHome, ...dataDirs].map((d) => path.join(d, "applications"));
}

// The program of an entry's Exec line: its first word, quotes removed.
function execProgram(text) {
  const line = text.split(/\r?\n/).find((l) => l.startsWith("Exec="));
  if (!line) return null;
  const m = /^Exec=\s*(?:"([^"]+)"|(\S+))/.exec(line);
  return m ? m[1] || m[2] : null;
}

function fromDesktopEntries(env) {
  const found = new Map();
  for (const dir of applicationDirs(env)) {
    let names = [];
    try {
      names = fs.readdirSync(dir).filter((n) => n.endsWith(".desktop"));
    } catch {
      continue;
    }
    for (const entry of names) {
      let text;
      try {
        text = fs.readFileSync(path.join(dir, entry), "utf8");
      } catch {
        continue;
      }
      const program = execProgram(text);
      if (!program) continue;
      const base = path.basename(program);
      const known = KNOWN.find((k) => k.programs.includes(base));
      if (!known || found.has(known.id)) continue;
      const file = findProgram(program, env);
      if (file) found.set(known.id, { file, entry: path.join(dir, entry) });
    }
  }
  return found;
}

export function installedBrowsers(env = process.env) {
  const byEntry = fromDesktopEntries(env);
  const out = [];
  for (const k of KNOWN) {
    const hit = byEntry.get(k.id);
    const file = hit?.file ?? k.programs.map((p) => findProgram(p, env)).find(Boolean);
    if (!file) continue;
    out.push({
      desktopEntry: hit?.entry ?? null,
      engine: k.engine,
      id: k.id,
      name: k.name,
      path: file,
      readable: k.engine === "chromium",
    });
  }
  return out;
}

// The browser a read asks for: "auto" takes the first that can read.
export function chooseBrowser(browsers, wanted) {
  if (!wanted || wanted === "auto") return browsers.find((b) => b.readable) ?? null;
  return browsers.find((b) => b.id === wanted) ?? null;
}
