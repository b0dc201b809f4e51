// The page's tool states: one per chat, and the one queue of record writes every chat and view shares.
import { ChatToolStates } from "../../tools/tools";

export const chatToolStates = new ChatToolStates();
