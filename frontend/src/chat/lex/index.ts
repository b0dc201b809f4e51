export { LexMap, type LexMapProps } from "./LexMap";
export { LexTab } from "./LexTabs";
export { ContextDialog, type ContextDialogProps } from "./ContextDialog";
export { layoutMap, planOnly, type Orientation, type MapGraph } from "./lexGraph";
