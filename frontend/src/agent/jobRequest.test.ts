import { describe, expect, it } from "vitest";
import cases from "./fixtures/job-start-requests.json";
import { buildCommandRequest, buildJobRequest } from "./jobRequest";

describe("job permit request", () => {
  it.each(cases)("$name", ({ route, root, args, request }) => {
    const built = buildJobRequest(route, root, args as Record<string, unknown>);
    expect(built).toStrictEqual(request);
    // integers stay integers: the core tells 120 from 120.0
    expect(Number.isInteger(built.timeoutSecs)).toBe(true);
    expect(JSON.stringify(built)).toBe(JSON.stringify(request));
  });

  it("builds the command permit request from the usual argument names", () => {
    expect(buildCommandRequest("/p", { cmd: "  ls -la  ", timeout: 2 })).toEqual({ path: "/p", command: "ls -la", timeoutSecs: 5 });
    expect(buildCommandRequest("/p", { command: "make" })).toEqual({ path: "/p", command: "make", timeoutSecs: 120 });
    expect(buildCommandRequest("/p", { command: "   ", cmd: "make", timeout_seconds: "60" })).toEqual({ path: "/p", command: "make", timeoutSecs: 60 });
    expect(buildCommandRequest(null, { command: "make" })).toBeNull();
  });
});
