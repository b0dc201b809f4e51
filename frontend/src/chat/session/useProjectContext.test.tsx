import { afterEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { installBridge } from "../../bridge/bridge";
import type { ProjectContext } from "../../agent/agent";
import { useProjectContext } from "./useProjectContext";

// A folder no other test has named, so that no earlier read knows its map's id.
const FOLDER = "/work/untouched-" + crypto.randomUUID();

let root: Root | null = null;

afterEach(() => {
  act(() => root?.unmount());
  root = null;
  vi.restoreAllMocks();
  delete (window as { velquinDesktop?: unknown }).velquinDesktop;
});

describe("the chat's project context", () => {
  it("asks for the folder's listing and its map in the same task once the chat has its folder", async () => {
    const asked: string[] = [];
    delete (window as { velquinDesktop?: unknown }).velquinDesktop;
    installBridge({
      invoke: (cmd: string) => {
        asked.push(cmd);
        // nothing answers: the send's reads are only counted
        return new Promise(() => undefined);
      },
      listen: async () => async () => undefined,
    });
    let context: ProjectContext | null = null;
    function Probe() {
      context = useProjectContext(FOLDER, () => undefined, "account-1");
      return null;
    }
    const digest = vi.spyOn(crypto.subtle, "digest");
    const host = document.createElement("div");
    root = createRoot(host);
    await act(async () => root!.render(<Probe />));
    // the map's id (a digest) is in by the time a person has typed a question: the digest the folder's
    // effect started is awaited, however long a loaded machine takes over it
    expect(digest).toHaveBeenCalled();
    await act(async () => { await digest.mock.results[0]!.value; });
    asked.length = 0;
    void context!.snapshot(FOLDER);
    expect(asked.sort()).toEqual(["lex_store_read", "project_list_dir"]);
  });
});
