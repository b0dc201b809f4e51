export interface McpToolResult {
  content: Array<{ type: "text"; text: string }>;
  structuredContent?: unknown;
  isError?: boolean;
  change?: unknown;
}

export const textResult = (text: string, structuredContent?: unknown): McpToolResult => ({
  content: [{ type: "text", text }],
  ...(structuredContent !== undefined ? { structuredContent } : {}),
});

export const errorResult = (text: string): McpToolResult => ({ isError: true, content: [{ type: "text", text }] });

export function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : typeof error === "string" ? error : String(error);
}
