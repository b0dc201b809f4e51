// Opening a note or a board from a link or a card: it is read in the account's store first, so a
// deleted one says so instead of opening an empty tab.
import { notesStore } from "../../notes/notesStore";
import { drawStore } from "../../draw/drawStore";
import { MATERIAL_GONE, readOutcome } from "./materials";
import type { TabParams } from "../../layout/layout";

export const STORES = { note: notesStore, board: drawStore } as const;

/** The tab params of an existing note or board; throws the "gone" text for one the account lacks. */
export async function openMaterialRecord(link: { kind: "note" | "board"; id: string }, account: string | null): Promise<TabParams> {
  const outcome = readOutcome(link.kind, await STORES[link.kind].read(account, link.id));
  if (outcome.phase !== "ready") throw new Error(MATERIAL_GONE);
  const title = typeof outcome.record.title === "string" && outcome.record.title.trim() ? outcome.record.title.trim() : undefined;
  return link.kind === "note" ? { noteId: link.id, ...(title ? { title } : {}) } : { boardId: link.id, ...(title ? { title } : {}) };
}
