import { AgentError } from "./agentError";
import { isBoundedPlainJson, utf8Length } from "./boundedJson";

export interface MediaReference {
  version: 1;
  kind: "media";
  id: string;
  sha256: string;
  bytes: number;
}

export type ResultPart =
  | { kind: "media"; index: number; data: string; mimeType: string }
  | { kind: "text"; index: 0; text: string };

export interface ToolReceipt {
  status: "succeeded" | "failed" | "cancelled" | "outcome_unknown";
  data?: string;
  error?: { code: string; message: string };
  mediaReferences?: MediaReference[];
  dataReference?: unknown;
  change?: unknown;
}

export interface ReceiptOptions {
  operationId: string;
  // structured content is the data for tools whose structured answer is their real result
  trusted: boolean;
  storePart: (part: ResultPart) => Promise<unknown>;
}

const MiB = 1024 * 1024;
const MAX_MEDIA = 8;
const MAX_MEDIA_BASE64 = 4 * Math.ceil((2 * MiB) / 3);
const MAX_DATA_BYTES = 2 * MiB;
export const MAX_RECEIPT_BYTES = 512 * 1024;
export const PREVIEW_CHARACTERS = 16384;
const HEX64 = /^[0-9a-f]{64}$/;

function invalid(): AgentError {
  return new AgentError("tool_result_invalid", "Результат инструмента не соответствует ограниченному JSON/media контракту.");
}

export function isMediaReference(value: unknown): value is MediaReference {
  if (typeof value !== "object" || value === null) return false;
  const ref = value as Record<string, unknown>;
  return (
    ref.version === 1 &&
    ref.kind === "media" &&
    typeof ref.id === "string" &&
    HEX64.test(ref.id) &&
    typeof ref.sha256 === "string" &&
    HEX64.test(ref.sha256) &&
    Number.isInteger(ref.bytes) &&
    (ref.bytes as number) >= 1 &&
    (ref.bytes as number) <= 2 * MiB
  );
}

type Item = Record<string, unknown>;

function mediaOf(item: Item): { data: string; mimeType: string } | null {
  if ((item.type === "image" || item.type === "audio") && typeof item.data === "string") {
    return { data: item.data, mimeType: String(item.mimeType ?? "") };
  }
  if (item.type === "resource" && typeof item.resource === "object" && item.resource !== null) {
    const resource = item.resource as Item;
    if (typeof resource.blob === "string") return { data: resource.blob, mimeType: String(resource.mimeType ?? "") };
  }
  return null;
}

// A preview never ends inside a surrogate pair.
export function previewOf(text: string, length = PREVIEW_CHARACTERS): string {
  let end = Math.min(text.length, Math.max(2, length));
  const last = text.charCodeAt(end - 1);
  if (end < text.length && last >= 0xd800 && last <= 0xdbff) end -= 1;
  return text.slice(0, end);
}

export function previewNote(characters: number, operationId: string, offset: number): string {
  return (
    "[Предпросмотр, не полный результат: " +
    characters +
    " chars; velquin_read_result: operationId=" +
    JSON.stringify(operationId) +
    ", offset=" +
    offset +
    "; no replay.]"
  );
}

function dataText(result: unknown, content: Item[] | null, trusted: boolean): string {
  if (typeof result === "string") return result;
  if (typeof result !== "object" || result === null || Array.isArray(result)) return JSON.stringify(result);
  const r = result as Item;
  const isError = r.isError === true;
  const structured = r.structuredContent;
  const structuredJson = structured === undefined ? undefined : JSON.stringify(structured);
  const texts = content?.filter((c) => c.type === "text") ?? [];
  if (structured !== undefined) {
    const echoes = content !== null && content.length === 1 && texts.length === 1 && texts[0].text === structuredJson;
    if (trusted || echoes) return structuredJson as string;
  }
  if (content !== null && content.length > 0 && texts.length === content.length && structured === undefined) {
    const joined = texts.map((t) => String(t.text ?? "")).join("\n");
    return isError ? "ERROR:\n" + joined : joined;
  }
  if (content !== null) {
    const record: Item = { version: 1, content };
    if (structured !== undefined) record.structuredContent = structured;
    record.isError = isError;
    return JSON.stringify(record);
  }
  if (structured !== undefined) return JSON.stringify({ version: 1, structuredContent: structured, isError });
  return JSON.stringify(result);
}

export async function shapeReceipt(result: unknown, options: ReceiptOptions): Promise<ToolReceipt> {
  if (!isBoundedPlainJson(result)) throw invalid();
  const record = typeof result === "object" && result !== null && !Array.isArray(result) ? (result as Item) : null;
  if (record && record.isError !== undefined && typeof record.isError !== "boolean") throw invalid();
  const isError = record?.isError === true;

  let content: Item[] | null = null;
  const mediaReferences: MediaReference[] = [];
  if (record && Array.isArray(record.content)) {
    content = [];
    for (const raw of record.content as unknown[]) {
      const item = (typeof raw === "object" && raw !== null ? raw : { type: "text", text: String(raw) }) as Item;
      const media = mediaOf(item);
      if (!media) {
        content.push(item);
        continue;
      }
      if (mediaReferences.length >= MAX_MEDIA || media.data.length > MAX_MEDIA_BASE64) throw invalid();
      const reference = await options.storePart({ kind: "media", index: mediaReferences.length, ...media });
      if (!isMediaReference(reference)) throw invalid();
      mediaReferences.push(reference);
      content.push({ type: item.type, mediaReference: reference });
    }
  }

  const data = dataText(result, content, options.trusted);
  if (utf8Length(data) > MAX_DATA_BYTES) throw invalid();
  const receipt: ToolReceipt = { status: isError ? "failed" : "succeeded", data };
  if (mediaReferences.length > 0) receipt.mediaReferences = mediaReferences;
  if (!isError && record && record.change !== undefined) receipt.change = JSON.parse(JSON.stringify(record.change));
  if (utf8Length(JSON.stringify(receipt)) <= MAX_RECEIPT_BYTES) return receipt;

  const dataReference = await options.storePart({ kind: "text", index: 0, text: data });
  const preview = previewOf(data);
  const bounded: ToolReceipt = {
    ...receipt,
    data: preview + "\n" + previewNote(data.length, options.operationId, preview.length),
    dataReference,
  };
  if (utf8Length(JSON.stringify(bounded)) <= MAX_RECEIPT_BYTES) return bounded;
  return {
    status: "outcome_unknown",
    error: { code: "tool_result_limit", message: "Результат инструмента слишком большой для подтверждения." },
  };
}
