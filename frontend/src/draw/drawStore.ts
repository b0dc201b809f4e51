// The drawing area's store: the account's boards in the core, and their sync with the draw cloud.
import { member } from "../bridge/bridge";
import { boardDeletion, boardTrashing } from "../settings/archiveModel";
import { OUTSIDE_APP, recordStore, type StoredRecord } from "../records/recordStore";
import { keepBothVersions } from "../records/conflicts";
import { syncRecords, type CloudAuth, type RemoteRecords, type SyncShape } from "../records/recordSync";

export const drawStore = recordStore({
  list: "drawStoreList",
  read: "drawStoreRead",
  write: "drawStoreWrite",
  remove: "drawStoreRemove",
});

const DRAW_SHAPE: SyncShape = { conflictKey: "conflictScene", isDeletion: (r) => r.deleted === true };

/** The account's boards without their elements, view state and conflict copy. */
export function listBoards(account: string | null): Promise<StoredRecord[]> {
  return drawStore.list(account);
}

export function moveBoardToTrash(account: string | null, id: string, trashed: boolean, now: number = Date.now()): Promise<void> {
  return drawStore.change(account, id, (board) => boardTrashing(board, trashed, now));
}

export function deleteBoard(account: string | null, id: string): Promise<void> {
  return drawStore.change(account, id, boardDeletion);
}

function drawRemote(auth: CloudAuth): RemoteRecords {
  const requestDraw = member("requestDraw");
  if (!requestDraw) throw new Error(OUTSIDE_APP);
  const base = auth.provider ? { provider: auth.provider, token: auth.token } : { token: auth.token };
  return {
    list: () => requestDraw({ ...base, method: "GET", path: "drawings" }),
    put: (id, body) => requestDraw({ ...base, method: "PUT", path: `drawings/${id}`, body }),
    remove: (id) => requestDraw({ ...base, method: "DELETE", path: `drawings/${id}` }),
  };
}

/**
 * Synchronises the account's boards; signed out (no token) there is nothing to do. Answers the
 * copies made of the other side's versions where both sides had changed.
 */
export async function syncBoards(account: string | null, auth: CloudAuth | null, now: () => number = Date.now): Promise<StoredRecord[]> {
  if (!account || auth?.token == null) return [];
  const conflicts = await syncRecords(account, drawStore, drawRemote(auth), DRAW_SHAPE, now);
  return keepBothVersions(account, drawStore, DRAW_SHAPE, conflicts, now);
}
