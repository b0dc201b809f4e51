export { Markdown, type MarkdownProps } from "./Markdown";
export { AnswerBody, WorkStream, type AnswerBodyProps, type WorkStreamProps } from "./WorkStream";
export { renderMarkdown, safeUrl, createMarkdown } from "./markdown";
export { IncrementalMarkdown } from "./incremental";
export * from "./workStream";
export * from "./workText";
export { failureOf, mentionsAnswerLimit, raisedOutputCap, ANSWER_FAILED, ACTION_FAILED, type Failure, type OutputLimits } from "./failure";
export { FailureCard, type FailureCardProps } from "./FailureCard";
