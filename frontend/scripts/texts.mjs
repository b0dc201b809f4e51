// Collects the Russian texts the screens can show and checks each against the English
// dictionary and rules, with the same lookups the page uses.
import { readFileSync, readdirSync, mkdtempSync, writeFileSync, rmSync } from "node:fs";
import { join, relative } from "node:path";
import { tmpdir } from "node:os";
import { fileURLToPath, pathToFileURL } from "node:url";
import ts from "typescript";

const src = import.meta.url.startsWith("file:")
  ? fileURLToPath(new URL("../src/", import.meta.url))
  : join(process.cwd(), "src");
const CYRILLIC = /[А-Яа-яЁё]/;
// values that are search words, key letters or data, not texts on screen
const SKIPPED_PROPERTIES = new Set(["aliases", "text", "ru"]);
// (WORK_PARTS: the word pieces of counted phrases, which the rules translate as whole phrases;
// COUNT_FORMS: a counted word's forms, which the count rules translate with their number;
// MADE_UP: the texts of a made-up run's steps and turn, run or drawn ahead out of the page, which no screen shows)
const SKIPPED_VARIABLES = new Set(["REPLACEMENTS", "RELEASES", "WORK_PARTS", "COUNT_FORMS", "MADE_UP"]);

function files(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name);
    if (e.isDirectory()) return e.name === "i18n" ? [] : files(path);
    return /\.(ts|tsx)$/.test(e.name) && !/\.test\.tsx?$/.test(e.name) ? [path] : [];
  });
}

function skipped(node) {
  for (let n = node.parent; n; n = n.parent) {
    if (ts.isPropertyAssignment(n) && SKIPPED_PROPERTIES.has(n.name.getText())) return true;
    if (ts.isVariableDeclaration(n) && SKIPPED_VARIABLES.has(n.name.getText())) return true;
    if (ts.isCallExpression(n) && /console\.|\.replace$/.test(n.expression.getText())) return true;
  }
  return false;
}

export function collectTexts() {
  const found = new Map();
  const add = (text, where, pattern = false) => {
    const t = text.replace(/\s+/g, " ").trim();
    if (t.length < 3 || !CYRILLIC.test(t)) return;
    if (!found.has(t)) found.set(t, { text: t, where, pattern });
  };
  for (const file of files(src)) {
    const code = readFileSync(file, "utf8");
    const sf = ts.createSourceFile(file, code, ts.ScriptTarget.Latest, true, file.endsWith("x") ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
    const where = relative(src, file);
    const visit = (node) => {
      if ((ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node) || ts.isJsxText(node)) && !skipped(node)) {
        add(node.text, where);
      } else if (ts.isTemplateExpression(node) && !skipped(node)) {
        const parts = [node.head.text, ...node.templateSpans.map((s) => s.literal.text)];
        add(parts.join("{…}"), where, true);
        ts.forEachChild(node, visit);
        return;
      }
      ts.forEachChild(node, visit);
    };
    visit(sf);
  }
  return [...found.values()];
}

/** Loads the page's own translation module (TypeScript) for this script. */
export async function loadTranslator() {
  const dir = mkdtempSync(join(tmpdir(), "velquin-texts-"));
  try {
    const dictionary = readFileSync(join(src, "i18n/dictionary.json"), "utf8");
    writeFileSync(join(dir, "dictionary.mjs"), `export default ${dictionary};`);
    for (const name of ["translate", "rules", "networkErrors"]) {
      let code = readFileSync(join(src, `i18n/${name}.ts`), "utf8");
      code = code.replace('"./dictionary.json"', '"./dictionary.mjs"').replace('"./rules"', '"./rules.mjs"').replace('"./networkErrors"', '"./networkErrors.mjs"');
      const out = ts.transpileModule(code, { compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 } });
      writeFileSync(join(dir, `${name}.mjs`), out.outputText);
    }
    const mod = await import(pathToFileURL(join(dir, "translate.mjs")).href);
    mod.setActiveLanguage("en");
    return mod;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

export async function missingTexts() {
  const tr = await loadTranslator();
  const keys = [...tr.__testing.RU_EN.keys()];
  return collectTexts().filter(({ text, pattern }) => {
    if (!pattern) return tr.translateText(text) === text;
    const re = new RegExp("^" + text.split("{…}").map((p) => p.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")).join(".+") + "$");
    return !keys.some((k) => re.test(k) || re.test(k.replace(/\{\w+\}/g, "x")));
  });
}
