export * from "../../../attachments";
export { AttachmentStrip, DropOverlay, dropHandlers, pastedFiles, type AttachmentStripProps } from "./AttachmentStrip";
export { ImageDialog, type ImageDialogProps, type VisionModelChoice } from "./ImageDialog";
export { pastedText, PASTED_NAME, type PastedText } from "./pastedText";
