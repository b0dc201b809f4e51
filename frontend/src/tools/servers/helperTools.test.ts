// @vitest-environment node
// The project exploration and web research tools: offered where the kernel is, carried out by the
// kernel in a run (never by the chat's handlers), and answered with what to do instead elsewhere.
import { afterEach, describe, expect, it } from "vitest";
// @ts-expect-error the kernel's own test harness is plain JavaScript
import { scriptedNative, toolResult } from "../../../../agent-kernel/test/support/inference.mjs";
import { inAppServers, type ChatToolsSetup, type ToolBridge } from "./inAppServers";
import { ChatToolState } from "./toolState";
import { kernelClient, kernelTurn, newFolder, stopKernels } from "./kernelRunFixture";

afterEach(stopKernels);

const fn = async () => null;

function setup(bridge: ToolBridge, folder: string | null = "/p"): ChatToolsSetup {
  return {
    bridge, folder, chatId: "chat-1", account: "acc-1", state: new ChatToolState(),
    memory: { generate: false, searchChats: false, chatMemory: false }, extract: async () => ({ text: "" }) as never, binding: () => ({ account: "acc-1", model: "m1" }),
  };
}

const toolsOf = (bridge: ToolBridge) => Object.fromEntries(inAppServers(setup(bridge)).map((s) => [s.serverId, s.tools.map((t) => t.name)]));

describe("helper tools", () => {
  it.each([
    ["without the kernel", { projectWriteFile: fn, webSearch: fn, webFetch: fn }, false],
    ["with the kernel", { projectWriteFile: fn, webSearch: fn, webFetch: fn, agentKernelRequest: fn }, true],
  ])("are offered only %s", (_label, bridge, offered) => {
    const tools = toolsOf(bridge);
    expect(tools["velquin-project"].includes("project_explore")).toBe(offered);
    expect(tools["velquin-web"].includes("web_research")).toBe(offered);
  });

  it.each([
    ["velquin-project", "project_explore", "Исследование проекта выполняется в агентном режиме."],
    ["velquin-web", "web_research", "Глубокое исследование выполняется в агентном режиме."],
  ])("outside a kernel run, %s %s says what to use instead", async (serverId, name, text) => {
    const server = inAppServers(setup({ projectWriteFile: fn, webSearch: fn, webFetch: fn, agentKernelRequest: fn })).find((s) => s.serverId === serverId)!;
    const result = await server.handle(name, { goal: "Где точка входа?" }, {});
    expect(result.isError).toBe(true);
    expect(result.content[0].text).toContain(text);
  });

  it("in a kernel run, the exploration is done by the kernel and its summary reaches the model", { timeout: 30_000 }, async () => {
    const project = newFolder();
    const native = scriptedNative({
      model: () => ({ content: "", calls: [["explore_finish", { summary: "Вход — src/app.js.", findings: [{ path: "src/app.js", line: 1, note: "сервер" }] }]] }),
      natives: { Tool: () => toolResult("") },
    });
    const client = await kernelClient(native.handler);
    const servers = inAppServers(setup({ projectWriteFile: fn, agentKernelRequest: fn }, project));
    const { answers, handled, error } = await kernelTurn(client, servers, project, "Изучи проект: где точка входа?", [["project_explore", { goal: "Где точка входа?" }]]);
    expect(error).toBeUndefined();
    expect(handled).toEqual([]);
    expect(JSON.parse(answers[0])).toMatchObject({ kind: "project_explore", summary: "Вход — src/app.js.", findings: [{ path: "src/app.js", line: 1, note: "сервер" }] });
    expect(native.seen.opens).toHaveLength(1);
  });
});
