import { beforeEach, describe, expect, it } from "vitest";
import { designFilesTool, findDesign, SIGN_IN_FOR_DESIGN } from "./designFilesServer";

const text = (r: { content: Array<{ text: string }> }) => r.content.map((c) => c.text).join("\n");
const FILES = [
  { id: "f1", publicId: "pub-1", title: "Лендинг" },
  { id: "f2", publicId: "pub-2", title: "Лендинг v2" },
  { id: "f3", publicId: "pub-3", title: "Старый", status: "Trash" },
  { id: "f4", publicId: "pub-4", title: "Удалённый", deletedAt: 5 },
  { id: 7, title: "без id" },
];

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem("velquin-desktop.design.files.v1:acc", JSON.stringify(FILES));
});

describe("design files", () => {
  it.each([
    ["pub-2", "f2"],
    ["лендинг", "f1"],
    ["v2", "f2"],
    ["нет такого", undefined],
  ])("%j names %s: an id first, then the whole title, then a part of it", (asked, id) => {
    expect(findDesign(FILES.slice(0, 2) as never, asked)?.id).toBe(id);
  });

  it("lists the account's files that are not in the trash", async () => {
    const context = { account: "acc", folder: null, token: async () => null };
    const list = text(await designFilesTool({}, context, "design_list", {}));
    expect(list).toBe("Макеты Design:\n- Лендинг (id f1)\n- Лендинг v2 (id f2)");
    expect(text(await designFilesTool({}, context, "design_list", { query: "v2" }))).toBe("Макеты Design:\n- Лендинг v2 (id f2)");
    expect(text(await designFilesTool({}, { ...context, account: "other" }, "design_list", {}))).toBe("Макетов Design пока нет.");
  });

  it("reads a layout only for a signed-in account, saving its icons into the project", async () => {
    const calls: unknown[][] = [];
    const bridge = { designFileSpec: async (...a: unknown[]) => (calls.push(a), "frame 1440x900") };
    const signedOut = await designFilesTool(bridge, { account: "acc", folder: "/p", token: async () => null }, "design_read", { file: "Лендинг" });
    expect([signedOut.isError, text(signedOut)]).toEqual([true, SIGN_IN_FOR_DESIGN]);
    const token = { access_token: "t" };
    const read = await designFilesTool(bridge, { account: "acc", folder: "/p/", token: async () => token }, "design_read", { file: "Лендинг", frame: "Home" });
    expect(calls).toEqual([[token, "f1", "Home", "/p/design-assets"]]);
    expect(text(read)).toContain("frame 1440x900");
    expect((await designFilesTool(bridge, { account: "acc", folder: null, token: async () => token }, "design_read", { file: "Старый" })).isError).toBe(true);
  });
});
