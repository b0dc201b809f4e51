export * from "./layout";
export { readLayout, writeLayout, useWorkbenchLayout, type LayoutUpdate } from "./layoutStore";
export { Workbench, type WorkbenchProps } from "./Workbench";
export type { TabContext } from "./tabs";
