export { Markdown, type MarkdownProps } from "./Markdown";
export { AnswerBody, WorkStream, type AnswerBodyProps, type WorkStreamProps } from "./WorkStream";
export { renderMarkdown, safeUrl, createMarkdown } from "./markdown";
export { IncrementalMarkdown } from "./incremental";
export * from "./workStream";
export * from "./workText";
