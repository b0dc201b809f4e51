export * from "./collect";
export { SummaryPanel, useSummaryPinned, type SummaryPanelProps } from "./SummaryPanel";
