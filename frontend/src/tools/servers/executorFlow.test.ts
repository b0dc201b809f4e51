// The in-app servers behind the chat's real tool executor: commands still need the user's answer
// and a permit, and a handler gets the call's own context.
import { describe, expect, it } from "vitest";
import { ApprovalQueue } from "../../chat/approvals/queue";
import { createToolExecutor, type ApprovalPayload, type ExecutorBridge } from "../../chat/approvals/toolExecutor";
import type { AccessMode } from "../../chat/approvals/policy";
import { inAppServers, serverHandlers, type ToolBridge } from "./inAppServers";
import { ChatToolState } from "./toolState";

const text = (r: unknown) => (r as { content: Array<{ text: string }> }).content.map((c) => c.text).join("\n");

function executorWith(bridge: ToolBridge & ExecutorBridge, mode: AccessMode) {
  const queue = new ApprovalQueue<ApprovalPayload>();
  const servers = inAppServers({
    bridge,
    folder: "/p",
    chatId: "c1",
    account: "acc",
    state: new ChatToolState(),
    memory: { generate: false, searchChats: false, chatMemory: false },
    binding: () => ({ account: "acc", model: "m" }),
    extract: async () => {
      throw new Error("unused");
    },
  });
  const executor = createToolExecutor(
    {
      queue,
      bridge: () => bridge,
      mode: () => mode,
      rules: () => ({ allow: [], deny: [], alwaysAllow: [] }),
      saveRules: () => {},
      account: () => "acc",
      chatTitle: () => "Chat",
      handlers: serverHandlers(servers),
      builtInServers: new Set(servers.map((s) => s.serverId)),
    },
    { signal: new AbortController().signal, projectPath: "/p", chatId: "c1" },
  );
  const entry = (serverId: string, mcpName: string) => {
    const tool = servers.find((s) => s.serverId === serverId)!.tools.find((t) => t.name === mcpName)!;
    return { serverId, mcpName, annotations: tool.annotations ?? null };
  };
  return { queue, executor, entry };
}

describe("the executor with the in-app servers", () => {
  it("runs a command only with the user's answer and its permit, and answers in the command form", async () => {
    const calls: unknown[][] = [];
    const bridge = {
      projectWriteFile: async () => null,
      projectAuthorizeCommand: async (...a: unknown[]) => (calls.push(["permit", ...a]), "p".repeat(43)),
      projectRunCommand: async (...a: unknown[]) => (calls.push(["run", ...a]), { command: "ls", exit_code: 0, timed_out: false, seconds: 0.1, output: "a.txt\n" }),
    };
    const { queue, executor, entry } = executorWith(bridge, "manual");
    const pending = executor.callTool(entry("velquin-project", "project_run_command"), { command: "ls", timeout_seconds: 2 });
    await new Promise((r) => setTimeout(r, 0));
    expect(calls).toEqual([]);
    queue.answer(queue.current!.id, "once");
    const result = await pending;
    expect(text(result)).toBe("$ ls\n(код выхода 0, 0.1 с)\na.txt\n");
    expect(calls).toEqual([["permit", "/p", "ls", 5], ["run", "/p", "ls", 5, "p".repeat(43), expect.any(String)]]);
  });

  it("hands a kernel call's read to the project server", async () => {
    const bridge = { projectWriteFile: async () => null, projectReadFile: async () => Promise.reject(new Error("the bridge is not asked")) };
    const { executor, entry } = executorWith(bridge, "auto");
    const readFile = async () => ({ binary: false, size: 2, sha256: null, content: "hi", truncated: false, total_lines: 1 });
    const result = await executor.callTool(entry("velquin-project", "project_read_file"), { path: "a.txt" }, { readFile, runId: "r1" });
    expect(text(result)).toBe("a.txt (2 байт, строк: 1)\n\nhi");
  });

  it.each([
    ["an alias of path", { file_path: "a.txt", content: "new" }],
    ["an absolute path inside the folder", { path: "/p/a.txt", content: "new" }],
    ["an alias of content", { path: "a.txt", text: "new" }],
  ])("asks before a write named by %s, and shows what will be written", async (_name, args) => {
    const writes: unknown[] = [];
    const bridge = {
      projectReadFile: async () => ({ binary: false, size: 3, sha256: null, content: "old", truncated: false, total_lines: 1 }),
      projectWriteFile: async (...a: unknown[]) => (writes.push(a), { full: "/p/a.txt", bytes: 3, sha256: null }),
    };
    const { queue, executor, entry } = executorWith(bridge, "manual");
    const pending = executor.callTool(entry("velquin-project", "project_write_file"), args);
    await new Promise((r) => setTimeout(r, 0));
    expect(writes).toEqual([]);
    expect(queue.current?.payload.preview).toEqual({ path: "a.txt", isNew: false, before: "old", after: "new" });
    queue.answer(queue.current!.id, "deny");
    expect(text(await pending)).toBe("Пользователь не применил изменения в a.txt. Файл не изменён. Спроси, что поправить, прежде чем пробовать снова.");
    expect(writes).toEqual([]);
  });

  it.each([
    ["command_not_started: песочница недоступна", "returns", "песочница недоступна"],
    ["command_effect_unknown: процесс потерян", "throws", "процесс потерян (команда могла изменить файлы)"],
  ])("a run failing with %s %s", async (error, how, expected) => {
    const bridge = {
      projectWriteFile: async () => null,
      projectAuthorizeCommand: async () => "p".repeat(43),
      projectRunCommand: async () => Promise.reject(new Error(error)),
    };
    const { executor, entry } = executorWith(bridge, "auto");
    const call = executor.callTool(entry("velquin-project", "project_run_command"), { command: "make" });
    if (how === "returns") expect(text(await call)).toBe(expected);
    else await expect(call).rejects.toMatchObject({ message: expected, noEffect: false });
  });
});
