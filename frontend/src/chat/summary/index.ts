export * from "./collect";
export { SummaryEntries } from "./entries";
export { SummaryPanel, useSummaryPinned, type SummaryPanelProps } from "./SummaryPanel";
