// @vitest-environment node
// Project writes inside a kernel run, against the real kernel service: the kernel writes them, so
// undoing the run restores the files; refusals come back as the model's texts.
// @ts-expect-error the front end's type set has no Node.js declarations; this file runs in Node
import fs from "node:fs";
// @ts-expect-error likewise
import path from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { inAppServers, type ToolBridge } from "./inAppServers";
import { utf8Length } from "./args";
import { kernelWriteFailure } from "./projectKernelWrite";
import { projectTool } from "./projectServer";
import { ChatToolState } from "./toolState";
import { kernelClient, kernelTurn, newFolder, SCOPE, stopKernels } from "./kernelRunFixture";

afterEach(stopKernels);

// The core's file reader, in the shape of its whole-file answer.
function reader(frame: { method: string; payload: { root: string; path: string } }) {
  if (frame.method !== "ProjectRead") return { ok: false, error: { code: "native_tool_unavailable", noEffect: true } };
  const bytes = fs.readFileSync(path.join(frame.payload.root, frame.payload.path));
  const content = bytes.toString("utf8");
  return { ok: true, result: { binary: false, size: bytes.length, content, truncated: false, modified: null, total_lines: content.split("\n").length } };
}

// The bridge's own file members must not be reached inside a kernel run.
const refusingBridge: ToolBridge = {
  projectWriteFile: async () => {
    throw new Error("bridge write used");
  },
  projectEditFile: async () => {
    throw new Error("bridge edit used");
  },
  projectReadFile: async () => {
    throw new Error("bridge read used");
  },
};

describe("project writes in a kernel run", { timeout: 30_000 }, () => {
  it("go through the kernel's checkpoint, so undoing the run restores every file", async () => {
    const project = fs.realpathSync(newFolder());
    fs.writeFileSync(path.join(project, "a.txt"), "исходный текст\n");
    fs.writeFileSync(path.join(project, "b.txt"), "бета\n");
    const client = await kernelClient(reader);
    const servers = inAppServers({
      bridge: refusingBridge, folder: project, chatId: "chat-1", account: "acc-1", state: new ChatToolState(),
      memory: { generate: false, searchChats: false, chatMemory: false }, extract: async () => ({ text: "" }) as never, binding: () => ({ account: "acc-1", model: "m1" }),
    }).filter((s) => s.serverId === "velquin-project");
    const { answers, runId, error } = await kernelTurn(client, servers, project, "Перепиши a.txt, поправь b.txt и создай sub/new.txt", [
      ["project_write_file", { path: "b.txt", content: "без чтения" }],
      ["project_read_file", { path: "a.txt" }],
      ["project_write_file", { path: "a.txt", content: "новый текст\n" }],
      ["project_edit_file", { path: "b.txt", old_text: "бета", new_text: "гамма" }],
      ["project_write_file", { path: "sub/new.txt", content: "создан", expected_sha256: "absent" }],
    ]);
    expect(error).toBeUndefined();

    expect(answers[0]).toContain("Нет проверенной версии файла для этой задачи.");
    expect(answers.slice(2)).toEqual([
      "Сохранено: " + project + "/a.txt (" + utf8Length("новый текст\n") + " байт).",
      "Изменено: " + project + "/b.txt (замен: 1).",
      "Сохранено: " + project + "/sub/new.txt (" + utf8Length("создан") + " байт).",
    ]);
    expect(fs.readFileSync(path.join(project, "a.txt"), "utf8")).toBe("новый текст\n");
    expect(fs.readFileSync(path.join(project, "b.txt"), "utf8")).toBe("гамма\n");

    const scope = SCOPE;
    const run = await client.command({ command: "Snapshot", scope, runId });
    expect(run.fileCheckpoint).toMatchObject({ status: "available", fileCount: 3 });
    await client.command({ command: "UndoFiles", scope, runId, chatId: "chat-1", checkpointId: run.fileCheckpoint.id });
    expect(fs.readFileSync(path.join(project, "a.txt"), "utf8")).toBe("исходный текст\n");
    expect(fs.readFileSync(path.join(project, "b.txt"), "utf8")).toBe("бета\n");
    expect(fs.existsSync(path.join(project, "sub/new.txt"))).toBe(false);
  });
});

describe("the kernel write path in the handler", () => {
  const folder = "/p";
  const call = (name: string, args: Record<string, unknown>, writeFile: () => Promise<unknown>) =>
    projectTool(refusingBridge, { folder, state: new ChatToolState(), scope: "run:r1", writeFile }, name, args);

  it.each([
    ["an absolute path", "project_write_file", { path: "/p/a.txt", content: "x" }, "Укажи в параметре path"],
    ["a path through ..", "project_edit_file", { path: "d/../a.txt", old_text: "a", new_text: "b" }, "Укажи в параметре path"],
    ["content under another name", "project_write_file", { path: "a.txt", text: "x" }, "в параметре content"],
    ["a pasted read header", "project_write_file", { path: "a.txt", content: "a.txt (3 байт, sha256=" + "0".repeat(64) + ")\n\nabc" }, "заголовка из ответа project_read_file"],
  ])("refuses %s without asking the kernel", async (_label, name, args, text) => {
    let asked = false;
    const result = await call(name, args, async () => {
      asked = true;
      return {};
    });
    expect(result.isError).toBe(true);
    expect(result.content[0].text).toContain(text);
    expect(asked).toBe(false);
  });

  it.each([
    [{ code: "snapshot_version_changed" }, "Файл изменился после чтения или expected_sha256 не совпадает."],
    [new Error("Kernel: snapshot_edit_ambiguous"), "old_text встречается несколько раз."],
    [new Error("snapshot_file_exists"), "Файл уже существует; создание с expected_sha256=\"absent\" его не заменяет."],
    [{ code: "snapshot_symlink" }, "Файл не записан (snapshot_symlink)."],
  ])("a refusal before the write becomes the model's text", (error, text) => {
    const result = kernelWriteFailure(error);
    expect(result.isError).toBe(true);
    expect(result.content[0].text).toContain(text);
  });

  it.each([[new Error("Kernel: file_write_failed")], [new Error("kernel disconnected")]])("a failure that may have changed the file is thrown, not returned", async (error) => {
    await expect(call("project_write_file", { path: "a.txt", content: "x" }, async () => Promise.reject(error))).rejects.toMatchObject({ effectUnknown: true, noEffect: false });
  });
});
