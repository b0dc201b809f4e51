// What a workbench tab is given by the chat it belongs to.
import type { TabKind, TabParams } from "../../layout/layout";
import type { SideChatOptions } from "./SideChat";

export interface ChatSource {
  title: string;
  ref: string;
  kind: string;
  /** Found by a web search rather than used by the conversation. */
  found?: boolean;
  /** Produced by an answer rather than used by it. */
  result?: boolean;
  path?: string;
  projectPath?: string;
}

export interface TabContext {
  account: string | null;
  chatId: string | null;
  projectPath: string | null;
  visible: boolean;
  /** The chat area is narrow: the side panel lies over the chat. */
  narrow?: boolean;
  openMaterial: (kind: TabKind, params: TabParams, replaceId?: string) => void;
  /** Changes a tab's params without opening anything (a browser's address, a plan's revision). */
  updateMaterialParams?: (tabId: string, params: TabParams) => void;
  reportDirty: (tabId: string, dirty: boolean) => void;
  /** An action run before the tab closes; a false answer or an error keeps it open. */
  registerBeforeClose?: (tabId: string, action: (() => boolean | Promise<boolean>) | null) => void;
  /** The title the tab's contents gave themselves, shown in the strip. */
  onTitle?: (tabId: string, title: string) => void;
  onBackToChat?: () => void;
  sources?: ChatSource[];
  /** What side chats borrow from the main chat; without it a side chat cannot talk. */
  sideChat?: SideChatOptions;
}
