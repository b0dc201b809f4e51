// A marketplace catalogue read into installable plugins and skills, and what this device keeps of it.
import { beforeEach, describe, expect, it } from "vitest";
import {
  MARKETPLACE_CACHE_KEY,
  UNSUPPORTED_SOURCE,
  disabledSkills,
  findMarketEntry,
  forgetMarketplace,
  githubReference,
  matchingMarketEntries,
  pluginPlace,
  readMarketCache,
  readMarketplace,
  rememberMarketplace,
  setSkillEnabled,
} from "./marketplace";

describe("where a catalogue entry's source points", () => {
  it.each([
    ["a folder of the marketplace", "./plugins/docs", { repo: "acme/market", ref: null, path: ["plugins", "docs"] }],
    ["the marketplace itself", "./", { repo: "acme/market", ref: null, path: [] }],
    ["a folder climbing out", "./plugins/../../etc", null],
    ["a folder with a backslash", "plugins\\docs", null],
    ["a GitHub address", "https://github.com/other/tool.git", { repo: "other/tool", ref: null, path: [] }],
    ["another host's address", "https://gitlab.com/other/tool", null],
    ["a GitHub object with ref and path", { source: "github", repo: "other/tool", ref: "v1.2", path: "pkg/plugin" }, { repo: "other/tool", ref: "v1.2", path: ["pkg", "plugin"] }],
    ["a GitHub object without owner", { source: "github", repo: "tool" }, null],
    ["a GitHub object whose ref has a space", { source: "github", repo: "other/tool", ref: "main; rm" }, null],
    ["a url object", { source: "url", url: "https://github.com/other/tool" }, { repo: "other/tool", ref: null, path: [] }],
    ["an npm package", { source: "npm", package: "@acme/plugin" }, null],
    ["nothing", undefined, null],
  ])("%s", (_case, source, place) => {
    expect(pluginPlace("acme/market", source)).toEqual(place);
  });

  it.each([
    [{ repo: "o/r", ref: null, path: [] }, "o/r"],
    [{ repo: "o/r", ref: null, path: ["plugins", "x"] }, "o/r/tree/HEAD/plugins/x"],
    [{ repo: "o/r", ref: "v1", path: [] }, "o/r/tree/v1"],
  ])("%j is read by the core as %s", (place, reference) => {
    expect(githubReference(place)).toBe(reference);
  });
});

const CATALOG = {
  name: "Acme tools",
  plugins: [
    { name: "docs", description: "Docs helpers", version: "1.0.0", source: "./plugins/docs", skills: ["./skills/summarise", "../escape", "./"] },
    { name: "docs", source: "./elsewhere" },
    { description: "no name" },
    { name: "remote", source: { source: "npm", package: "remote" }, skills: ["./skills/x"] },
    { name: "tool", source: { source: "github", repo: "other/tool", ref: "v2" }, skills: ["./s/lint"] },
  ],
};

describe("a marketplace catalogue", () => {
  beforeEach(() => localStorage.clear());

  it("gives each named plugin an id, a GitHub reference and its skills; a source it cannot install is said so", () => {
    const market = readMarketplace("acme/market", CATALOG, 42);
    expect(market).toMatchObject({ repo: "acme/market", name: "Acme tools", fetchedAt: 42 });
    expect(market.plugins.map((p) => [p.id, p.source, p.unsupported ?? null])).toEqual([
      ["acme/market:docs", "acme/market/tree/HEAD/plugins/docs", null],
      ["acme/market:remote", null, UNSUPPORTED_SOURCE],
      ["acme/market:tool", "other/tool/tree/v2", null],
    ]);
    expect(market.skills).toEqual([
      { id: "acme/market:docs/summarise", name: "summarise", plugin: "docs", marketplace: "acme/market", source: "acme/market/tree/HEAD/plugins/docs/skills/summarise" },
      { id: "acme/market:tool/lint", name: "lint", plugin: "tool", marketplace: "acme/market", source: "other/tool/tree/v2/s/lint" },
    ]);
  });

  it.each([null, "text", { plugins: "none" }, []])("of a broken shape %j offers nothing", (catalog) => {
    expect(readMarketplace("acme/market", catalog)).toMatchObject({ name: "acme/market", plugins: [], skills: [] });
  });

  it("is kept once per repository in the order added, replaced by a newer fetch and forgotten on request", () => {
    rememberMarketplace(readMarketplace("acme/market", CATALOG, 1));
    rememberMarketplace(readMarketplace("beta/market", { plugins: [{ name: "b", source: "./b" }] }, 2));
    rememberMarketplace(readMarketplace("acme/market", { plugins: [{ name: "fresh", source: "./f" }] }, 3));
    expect(readMarketCache().map((m) => [m.repo, m.fetchedAt, m.plugins.map((p) => p.name)])).toEqual([
      ["acme/market", 3, ["fresh"]],
      ["beta/market", 2, ["b"]],
    ]);
    expect(forgetMarketplace("acme/market").map((m) => m.repo)).toEqual(["beta/market"]);
    localStorage.setItem(MARKETPLACE_CACHE_KEY, JSON.stringify([{ repo: "x" }, null, "junk", { repo: "ok/m", plugins: [], skills: [] }]));
    expect(readMarketCache().map((m) => m.repo)).toEqual(["ok/m"]);
  });

  it("finds an entry by id and by the words of a query", () => {
    const markets = [readMarketplace("acme/market", CATALOG)];
    expect(findMarketEntry("acme/market:tool", markets)).toMatchObject({ kind: "plugin", plugin: { name: "tool" } });
    expect(findMarketEntry("acme/market:docs/summarise", markets)).toMatchObject({ kind: "skill", skill: { name: "summarise" } });
    expect(findMarketEntry("acme/market:missing", markets)).toBeNull();
    const ids = (q: string | undefined) => matchingMarketEntries(q, markets).map((e) => (e.kind === "plugin" ? e.plugin.id : e.skill.id));
    expect(ids(undefined)).toHaveLength(5);
    expect(ids("helpers")).toEqual(["acme/market:docs"]);
    expect(ids("lint, remote")).toEqual(["acme/market:remote", "acme/market:tool/lint"]);
  });
});

describe("switched-off skills", () => {
  beforeEach(() => localStorage.clear());

  it("are remembered by name, once each, and switched on again", () => {
    setSkillEnabled("lint", false);
    setSkillEnabled("docs", false);
    setSkillEnabled("lint", false);
    expect(disabledSkills()).toEqual(["docs", "lint"]);
    setSkillEnabled("docs", true);
    expect(disabledSkills()).toEqual(["lint"]);
  });
});
