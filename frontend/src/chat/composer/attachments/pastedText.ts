// A long pasted text: the composer keeps what reads as a message; more comes in as a text file
// (its model text the file's first characters, as for any text file); what no text file may hold is refused.
import { TEXT_CHARS, TEXT_LIMIT, sizeLabel } from "../../../attachments";

export const PASTED_NAME = "Вставленный текст.txt";

export type PastedText = { kind: "inline" } | { kind: "file"; file: File } | { kind: "refused"; error: string };

export function pastedText(text: string): PastedText {
  if (text.length <= TEXT_CHARS) return { kind: "inline" };
  if (new TextEncoder().encode(text).length > TEXT_LIMIT)
    return {
      kind: "refused",
      error: `Вставленный текст больше ${sizeLabel(TEXT_LIMIT)}: сохраните его файлом в папке проекта и попросите агента прочитать этот файл или вставьте часть текста.`,
    };
  return { kind: "file", file: new File([text], PASTED_NAME, { type: "text/plain" }) };
}
