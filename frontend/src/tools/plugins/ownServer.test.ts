// A server the person adds by hand, read from the form into a configuration of the list.
import { describe, expect, it } from "vitest";
import { EMPTY_FORM, freeServerId, ownServerConfig, parseEnv, type OwnServerForm } from "./ownServer";

const form = (over: Partial<OwnServerForm>): OwnServerForm => ({ ...EMPTY_FORM, ...over });

describe("a server added by hand", () => {
  it("runs a program with one argument a line, its environment and folder, keeping key-like values secret", () => {
    const config = ownServerConfig(
      form({ name: "Files", command: " npx ", args: "-y\n@acme/files server\n\n", env: "ROOT=/tmp\nAPI_TOKEN=abc=def", cwd: " /srv " }),
      [],
    );
    expect(config).toEqual({
      id: "files",
      name: "Files",
      enabled: true,
      transport: "stdio",
      command: "npx",
      args: ["-y", "@acme/files server"],
      env: { ROOT: "/tmp", API_TOKEN: "abc=def" },
      cwd: "/srv",
      framing: "ndjson",
      inputs: [{ key: "API_TOKEN", label: "API_TOKEN", target: "env", env: "API_TOKEN", secret: true }],
    });
  });

  it("reaches an address, with a bearer token when one is given", () => {
    expect(ownServerConfig(form({ name: "Docs", transport: "http", url: "https://mcp.example.com/mcp" }), [])).toEqual({
      id: "docs",
      name: "Docs",
      enabled: true,
      transport: "http",
      url: "https://mcp.example.com/mcp",
      bearer: null,
    });
    expect(ownServerConfig(form({ name: "Docs", transport: "http", url: "http://127.0.0.1:9/mcp", bearer: " t0k " }), []).bearer).toBe("t0k");
  });

  it.each([
    ["without a name", form({ command: "node" }), "Назовите сервер"],
    ["without a program", form({ name: "x" }), "Укажите программу сервера"],
    ["with an environment line without =", form({ name: "x", command: "node", env: "PATH" }), "Строка окружения «PATH» не вида ИМЯ=значение"],
    ["with an address that does not read", form({ name: "x", transport: "http", url: "mcp.example.com" }), "Адрес сервера не читается: нужен вид https://host/mcp"],
    ["with a file address", form({ name: "x", transport: "http", url: "file:///etc/passwd" }), "Адрес сервера должен начинаться с https:// или http://"],
  ])("is refused %s", (_case, f, message) => {
    expect(() => ownServerConfig(f, [])).toThrow(message);
  });

  it.each([
    ["Docs", [], "docs"],
    ["Docs", ["docs", "docs-2"], "docs-3"],
    ["velquin-web", [], "velquin-web-2"],
    ["Мой сервер", [], "plugin"],
  ])("named %s beside %j gets the id %s", (name, taken, id) => {
    expect(freeServerId(name, taken)).toBe(id);
  });

  it("never takes a catalogue entry's id, so it is not mistaken for that entry", () => {
    expect(ownServerConfig(form({ name: "Everything", command: "node" }), []).id).toBe("everything-2");
  });

  it("reads an environment with spaces around lines and = inside values", () => {
    expect(parseEnv("  A=1 \r\n\nB==x\n")).toEqual({ A: "1", B: "=x" });
  });
});
