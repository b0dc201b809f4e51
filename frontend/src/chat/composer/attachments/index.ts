export * from "../../../attachments";
export { AttachmentStrip, DropOverlay, dropHandlers, pastedFiles, type AttachmentStripProps } from "./AttachmentStrip";
export { ImageDialog, type ImageDialogProps, type VisionModelChoice } from "./ImageDialog";
