export * from "./artifacts";
export { ArtifactCards, type ArtifactCardsProps } from "./ArtifactCards";
export { DocumentViewer, type DocumentViewerProps } from "./DocumentViewer";
