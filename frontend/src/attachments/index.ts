export * from "./attachment";
export * from "./documentReader";
export * from "./images";
export * from "./localVision";
export * from "./materialize";
export { useAttachments, attachToDraft, COMPOSER_ATTACH_EVENT, draftKey, noErrors } from "./useAttachments";
