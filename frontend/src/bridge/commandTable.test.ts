// The core's command table is the one list of command names and arguments: every member of the
// bridge must name a command in it, send only its argument names and never leave out a required one.
import { describe, expect, it } from "vitest";
import tableSource from "../../../src/lib/commands/command_table.cpp?raw";
import { createBridge, type Member, type MemberName } from "./bridge";
import { PLAIN_MEMBERS } from "./table";
import { createNotifications } from "../notifications/notifications";

interface Arg {
  key: string;
  type: string;
  optional: boolean;
}

function readCommandTable(source: string): Map<string, Arg[]> {
  const specs = new Map<string, Arg[]>();
  for (const [, name, body] of source.matchAll(/const ArgSpec (\w+)\[\] = \{(.*)\};/g)) {
    const args = [...body.matchAll(/\{"(\w+)", ArgType::(\w+), (true|false)/g)].map(([, key, type, optional]) => ({
      key,
      type,
      optional: optional === "true",
    }));
    specs.set(name, args);
  }
  const commands = new Map<string, Arg[]>();
  const table = source.slice(source.indexOf("kTable[]"));
  for (const [, name, spec] of table.matchAll(/\{"(\w+)", Mode::\w+, \d+, (\w+|\{\})\}/g)) {
    const args = spec === "{}" ? [] : specs.get(spec);
    if (!args) throw new Error(`${name}: no argument list ${spec}`);
    commands.set(name, args);
  }
  return commands;
}

const COMMANDS = readCommandTable(tableSource);

// One call per shaped member with every parameter given, so that each argument it can send is sent.
const bounds = { x: 1, y: 2, width: 3, height: 4 };
const SHAPED_CALLS: Partial<Record<MemberName, unknown[]>> = {
  getSecret: ["k"],
  setSecret: ["k", "v"],
  deleteSecret: ["k"],
  setSecretAccount: ["acc"],
  agentKernelRequestLeaving: [{ command: "Release" }],
  designFileSpec: [{ t: 1 }, "file", "frame", "/assets"],
  projectGitLog: ["/p", 5],
  projectReadFile: ["/p", "a.ts", { start: 1, count: 2 }],
  projectWriteFile: ["/p", "a.ts", "text", "create", "sha"],
  projectEditFile: ["/p", "a.ts", "a", "b", true],
  projectSearch: ["/p", "q", "src"],
  projectAuthorizeCommand: ["/p", "ls", 5],
  projectRunCommand: ["/p", "ls", 5, "permit", "c1"],
  skillsList: ["/p"],
  skillsRead: ["id", "/p"],
  skillsFolder: ["id", "/p"],
  skillsReadFile: ["id", "a.md", "/p"],
  skillInstallGithub: ["o/r", "project", "/p", true],
  skillRemove: ["id", "/p"],
  skillInstalledSources: ["/p"],
  pluginsFolderList: ["/p"],
  pluginInstallGithub: [{ repo: "o/r" }, "project", "/p", true],
  pluginFolderRemove: ["id", "/p"],
  pluginsFolderOpen: ["project", "/p"],
  skillInstallLocal: ["/s", "project", "/p", true],
  skillCreate: [{ name: "n", description: "d", body: "b", scope: "project", projectPath: "/p", replace: true }],
  diagnoseRuntime: [{ baseUrl: "u" }, { modelId: "m", cpuOnly: true, performance: true, contextSize: 8 }],
  discoverExternalModels: [["a"]],
  prepareModelImport: [{ path: "/m", name: "x", needsLink: true }, "/models"],
  diagnosticsReportLogs: ["run", 1, 2],
  designEditorSession: [{ t: 1 }],
  flowHttpRequest: [{ method: "GET", url: "u", headers: {}, body: "b", timeoutSecs: 1, followRedirects: true }],
  gigaProxyUrl: ["u", "s"],
  memorySearch: ["acc", "q", { kinds: ["chat"], exclude: "c", limit: 3 }],
  mcpStartServer: [{ id: "s", command: "node", args: [], env: {}, cwd: "/", framing: "lines", timeoutMs: 1, secretEnv: ["K"] }],
  mcpLaunchConsent: [{ command: "node", args: [], env: {}, cwd: "/", secretEnv: ["K"] }],
  mcpLaunchConsented: [{ command: "node", args: [], env: {}, cwd: "/", secretEnv: ["K"] }],
  mcpStartHttpServer: [{ id: "s", url: "u", bearer: "b", timeoutMs: 1 }],
  mcpListTools: ["s", { generation: 1 }],
  mcpStopServer: ["s", { generation: 1 }],
  mcpCallTool: ["s", "tool", {}, { connectionBinding: { generation: 1, configDigest: "d" } }],
  webSearch: ["q", 3, "ru", "chromium"],
  webFetch: ["u", 10, 0, "fp", "chromium"],
  browserOpen: ["b", "u", bounds, "script", "agent"],
  browserSetBounds: ["b", bounds, true],
  browserLocalUrl: ["/site/index.html"],
  codexNewThread: ["m", "workspace-write", "never", "/p", true, { name: "q" }],
  codexNewDesignThread: ["m", "/p"],
  codexSendTurn: ["t", "hi", "m", { sandbox: "s", approvalPolicy: "a", cwd: "/p", networkAccess: true, effort: "high" }],
  codexQuestionRespond: [1, "t", "turn", { ok: 1 }, "e"],
  codexMcpReply: [1, { ok: 1 }, "e"],
};

function sent(name: MemberName, params: unknown[]) {
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  const host = {
    invoke: async (cmd: string, args?: Record<string, unknown>) => {
      calls.push({ cmd, args: args ?? {} });
      return null;
    },
    listen: async () => async () => undefined,
  };
  void Promise.resolve((createBridge(host)[name] as Member)(...params)).catch(() => undefined);
  return calls;
}

/** What is wrong with sending `args` to `command`, or nothing. */
function faults(command: string, args: Record<string, unknown>): string[] {
  const spec = COMMANDS.get(command);
  if (!spec) return [`${command} is not a command of the core`];
  const known = new Set(spec.map((a) => a.key));
  const out = Object.keys(args)
    .filter((key) => !known.has(key))
    .map((key) => `${command} has no argument ${key}`);
  for (const arg of spec) {
    // a required Json argument may be null: the core passes it on as it is
    const missing = !(arg.key in args) || (args[arg.key] == null && arg.type !== "Json");
    if (!arg.optional && missing) out.push(`${command} needs ${arg.key}`);
  }
  return out;
}

describe("the bridge against the core's command table", () => {
  it("reads the core's table whole", () => {
    const rows = tableSource.slice(tableSource.indexOf("kTable[]")).split("\n").filter((l) => /^\s+\{"/.test(l));
    expect(COMMANDS.size).toBe(rows.length);
    expect(COMMANDS.get("window_set_mode")).toEqual([{ key: "mode", type: "Text", optional: false }]);
    expect(COMMANDS.get("window_minimize")).toEqual([]);
  });

  it("finds the faults it is there to find", () => {
    expect(faults("window_set_mod", {})).toEqual(["window_set_mod is not a command of the core"]);
    expect(faults("window_set_mode", { mod: "x" })).toEqual(["window_set_mode has no argument mod", "window_set_mode needs mode"]);
    expect(faults("design_file_spec", { token: null, fileId: "f" })).toEqual([]);
  });

  it.each(PLAIN_MEMBERS.map((entry) => [entry[0], entry[1], entry[2] ?? []] as const))(
    "%s sends %s with its arguments",
    (_member, command, keys) => {
      const args = Object.fromEntries(keys.map((key) => [key, "x"]));
      expect(faults(command, args)).toEqual([]);
    },
  );

  const plain = new Set<string>(PLAIN_MEMBERS.map(([m]) => m));
  const shaped = (Object.keys(createBridge({ invoke: async () => null, listen: async () => async () => undefined })) as MemberName[]).filter(
    (name) => !plain.has(name) && !/^on[A-Z]/.test(name),
  );

  it("has a full call for every shaped member", () => {
    expect(shaped.filter((name) => !SHAPED_CALLS[name])).toEqual([]);
  });

  it.each(shaped)("%s sends a command of the core with its arguments", (name) => {
    const calls = sent(name, SHAPED_CALLS[name] ?? []);
    expect(calls.length).toBeGreaterThan(0);
    expect(calls.flatMap((c) => faults(c.cmd, c.args))).toEqual([]);
  });

  it("holds the commands called without a member to the same table", async () => {
    const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
    const notifications = createNotifications({
      macos: true,
      available: true,
      plugin: async () => null,
      command: async (cmd, args) => {
        calls.push({ cmd, args: args ?? {} });
        return "granted";
      },
      focused: async () => false,
      newId: () => "n-1",
    });
    await notifications.status();
    await notifications.requestPermission();
    await notifications.send({ title: "Готово" });
    expect(calls.map((c) => c.cmd)).toEqual(["response_notification_permission", "response_notification_permission", "send_response_notification"]);
    expect(calls.flatMap((c) => faults(c.cmd, c.args))).toEqual([]);
  });
});
