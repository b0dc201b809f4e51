import { describe, expect, it } from "vitest";
import { checkedFolder, typedFolder } from "./folderPath";

describe("a typed project folder", () => {
  it.each([
    ["  /home/u/project  ", { path: "/home/u/project" }],
    ["/home/u/project///", { path: "/home/u/project" }],
    ["/", { path: "/" }],
    ["//", { path: "/" }],
    ["", { error: "Укажите путь к рабочей папке." }],
    ["   ", { error: "Укажите путь к рабочей папке." }],
    ["project", { error: "Укажите полный путь к папке, от корня: например, /home/user/project." }],
    ["~/project", { error: "Укажите полный путь к папке, от корня: например, /home/user/project." }],
    ["/home/u/a\0b", { error: "В пути к папке есть недопустимый символ." }],
  ])("%j", (text, want) => {
    expect(typedFolder(text)).toEqual(want);
  });

  const text = (e: unknown) => (e instanceof Error ? e.message : String(e));
  it.each([
    ["an existing folder is taken", async () => [], { path: "/srv/app" }],
    ["a missing one is named", async () => Promise.reject(new Error("папка проекта не найдена")), { error: "Папка не найдена: /srv/app" }],
    ["another refusal is passed on", async () => Promise.reject(new Error("Permission denied (os error 13)")), { error: "Permission denied (os error 13)" }],
  ])("%s", async (_name, list, want) => {
    expect(await checkedFolder(" /srv/app/ ", list, text)).toEqual(want);
  });

  it("asks nothing of the disk about a path that cannot be one", async () => {
    const asked: string[] = [];
    expect(await checkedFolder("relative/dir", async (p: string) => void asked.push(p), text)).toHaveProperty("error");
    expect(asked).toEqual([]);
  });
});
