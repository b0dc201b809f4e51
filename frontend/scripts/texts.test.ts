// @vitest-environment node
import { expect, it } from "vitest";
// @ts-expect-error plain script module
import { missingTexts } from "./texts.mjs";

// a scan of every source file: on a busy machine it outlasts the default time limit
it("has an English text for every text the screens show", { timeout: 60_000 }, async () => {
  expect((await missingTexts()).map((m: { text: string }) => m.text)).toEqual([]);
});
