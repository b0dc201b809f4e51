import { describe, expect, it } from "vitest";
import cases from "../../agent/fixtures/job-start-requests.json";
import { hostCommandRequest, type ToolEntry } from "./policy";

const job: ToolEntry = { serverId: "velquin-project", mcpName: "project_job_start" };

describe("job approval request", () => {
  // the rows are what the kernel's job start builds; the permit is refused unless they match
  it.each(cases.filter((c) => c.route === "project_job_start" && typeof (c.args as Record<string, unknown>).command === "string"))("$name", ({ root, args, request }) => {
    expect(JSON.stringify(hostCommandRequest(job, args as Record<string, unknown>, root))).toBe(JSON.stringify(request));
  });

  it.each([
    ["surrounding spaces are kept", { command: "  npm test  " }, "  npm test  "],
    ["a tab inside stays", { command: "make\tall" }, "make\tall"],
  ])("%s", (_, args, command) => {
    expect(hostCommandRequest(job, args, "/p")).toEqual({ path: "/p", command, timeoutSecs: 120, mode: "command", readyUrl: null });
  });

  it.each([
    ["a blank command", { command: "   " }, "/p"],
    ["a command under another name", { cmd: "npm test" }, "/p"],
    ["no project folder", { command: "npm test" }, null],
  ])("%s asks nothing", (_, args, path) => {
    expect(hostCommandRequest(job, args, path)).toBeNull();
  });
});
