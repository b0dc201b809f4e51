export * from "../../layout/layout";
export { LAYOUT_EVENT, readLayout, writeLayout, useWorkbenchLayout, type LayoutUpdate } from "../../layout/layoutStore";
export { Workbench, type WorkbenchProps } from "./Workbench";
export type { TabContext } from "./tabs";
export { SideChat, type SideChatOptions, type SideTarget, type SideChatControls } from "./SideChat";
export { sideChatId, sideChatTitle } from "./sideChat";
export { useWorkingFolder, type WorkingFolder } from "./workingFolder";
