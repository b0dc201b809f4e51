export * from "./attachment";
export * from "./documentReader";
export * from "./images";
export * from "./localVision";
export * from "./materialize";
export { useAttachments, attachToDraft, COMPOSER_ATTACH_EVENT, draftKey } from "./useAttachments";
export { AttachmentStrip, DropOverlay, dropHandlers, pastedFiles, type AttachmentStripProps } from "./AttachmentStrip";
export { ImageDialog, type ImageDialogProps, type VisionModelChoice } from "./ImageDialog";
