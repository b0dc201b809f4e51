import { describe, expect, it } from "vitest";
import { CATALOGUE, DESIGN_MCP_URL } from "./catalogue";

const IDS =
  "design filesystem memory sequential-thinking playwright chrome-devtools context7 github notion tavily firecrawl kubernetes desktop-commander figma gitlab sentry supabase mongodb hubspot shopify perplexity brave exa apify deepwiki microsoft-learn cloudflare-docs aws-docs huggingface linear atlassian stripe gitmcp jina grep-app opentargets svelte-docs astro-docs openzeppelin coingecko kiwi ferryhopper find-a-domain manifold antv-chart sqlite airtable pinecone heroku netlify mailgun contentful circleci azure everything".split(" ");
const HTTP = IDS.slice(IDS.indexOf("deepwiki"), IDS.indexOf("manifold") + 1);
const SECRET = "github notion tavily firecrawl figma gitlab sentry supabase mongodb hubspot perplexity brave exa apify airtable pinecone heroku netlify mailgun circleci".split(" ");

describe("plugin catalogue", () => {
  it("lists the known servers in order", () => {
    expect(CATALOGUE.map((e) => e.id)).toEqual(IDS);
  });

  it.each(CATALOGUE.map((e) => [e.id, e] as const))("%s starts the way its transport needs", (id, e) => {
    if (id === "design") {
      expect(e).toMatchObject({ transport: "http", url: DESIGN_MCP_URL, managed: "design" });
    } else if (HTTP.includes(id)) {
      expect(e.transport).toBe("http");
      expect(e.url).toMatch(/^https:\/\/[a-z0-9.-]+(\/|$)/i);
      expect(e.parameters).toEqual([]);
    } else {
      expect(e).toMatchObject({ transport: "stdio", command: "npx", requires: "Node.js" });
      expect(e.args?.slice(0, 1)).toEqual(["-y"]);
      expect(e.args?.[1]).toMatch(/^(@[a-z0-9-]+\/)?[a-z0-9.-]+$/);
    }
    // every placeholder in the arguments is one of the entry's own inputs
    for (const word of (e.args ?? []).join(" ").match(/\{\{(\w+)\}\}/g) ?? []) {
      expect(e.parameters.map((p) => "{{" + p.key + "}}")).toContain(word);
    }
    expect(e.name && e.description && e.example && e.category && e.start).toBeTruthy();
  });

  it("asks each keyed provider for one secret in its own variable, and contentful for two values", () => {
    for (const id of SECRET) {
      const inputs = CATALOGUE.find((e) => e.id === id)?.parameters ?? [];
      expect(inputs, id).toHaveLength(1);
      expect(inputs[0]).toMatchObject({ target: "env", secret: true, env: inputs[0].key });
      expect(inputs[0].env).toMatch(/^[A-Z][A-Z0-9_]+$/);
    }
    const byId = (id: string) => CATALOGUE.find((e) => e.id === id)?.parameters.map((p) => [p.env ?? p.key, p.secret === true, p.target]);
    expect(byId("github")).toEqual([["GITHUB_PERSONAL_ACCESS_TOKEN", true, "env"]]);
    expect(byId("mongodb")).toEqual([["MDB_MCP_CONNECTION_STRING", true, "env"]]);
    expect(byId("contentful")).toEqual([["CONTENTFUL_MANAGEMENT_ACCESS_TOKEN", true, "env"], ["SPACE_ID", false, "env"]]);
    expect(byId("filesystem")).toEqual([["folder", false, "arg"]]);
    expect(byId("sqlite")).toEqual([["database", false, "arg"]]);
    const keyless = CATALOGUE.filter((e) => !SECRET.includes(e.id) && !["contentful", "filesystem", "sqlite"].includes(e.id));
    expect(keyless.every((e) => e.parameters.length === 0)).toBe(true);
  });
});
