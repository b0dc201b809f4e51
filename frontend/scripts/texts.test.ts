// @vitest-environment node
import { expect, it } from "vitest";
// @ts-expect-error plain script module
import { missingTexts } from "./texts.mjs";

// parsing every screen takes a few seconds on a busy machine
it("has an English text for every text the screens show", async () => {
  expect((await missingTexts()).map((m: { text: string }) => m.text)).toEqual([]);
}, 60_000);
