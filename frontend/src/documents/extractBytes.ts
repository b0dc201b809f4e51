// What runs inside the isolated worker: one file's bytes to located text blocks.
import { BlockCollector } from "./blocks";
import { formatOf, ReaderError, type Extraction } from "./limits";
import { isCompoundFile, readDelimited, readDocx, readPptx, readXlsx } from "./office";
import { readOds } from "./ods";
import { readPdf, type OpenPdf } from "./pdf";
import { decodeText, lines, parseDelimited } from "./text";
import { readXls } from "./xls";

const SHEETS = new Set(["xls", "xlsx", "xlsm", "ods"]);

function failed(name: string, format: string, error: unknown): Extraction {
  const message = (error instanceof Error ? error.message : String(error)).slice(0, 1000);
  const status = error instanceof ReaderError ? error.status : /password|encrypt|crypto/i.test(message) ? "encrypted" : "corrupt";
  return { name, format, status, blocks: [], limitations: [message], metadata: {} };
}

export async function extractBytes(bytes: Uint8Array, name: string, deps: { openPdf?: OpenPdf } = {}): Promise<Extraction> {
  const format = formatOf(name);
  try {
    // an old workbook saved under a newer name is still read, as what it is
    if (SHEETS.has(format) && isCompoundFile(bytes)) return readXls(bytes, name, format);
    switch (format) {
      case "docx":
        return readDocx(bytes, name, format);
      case "pptx":
        return readPptx(bytes, name, format);
      case "xlsx":
      case "xlsm":
        return readXlsx(bytes, name, format);
      case "csv":
      case "tsv":
        return readDelimited(parseDelimited(decodeText(bytes), format === "csv" ? "," : "\t"), name, format);
      case "txt":
      case "md":
      case "markdown": {
        const collector = new BlockCollector();
        lines(decodeText(bytes)).forEach((text, i) => collector.add({ locator: { kind: "line", line: i + 1 }, text }));
        return collector.result(name, format, { lines: collector.blocks.length });
      }
      case "doc":
        throw new ReaderError("unsupported_format", "Legacy DOC is unsupported; save it as DOCX or a text-based PDF.");
      case "ppt":
        throw new ReaderError("unsupported_format", "Legacy PPT is unsupported; save it as PPTX.");
      case "pdf":
        if (!startsWith(bytes, "%PDF-")) throw new ReaderError("corrupt", "File does not have a PDF header.");
        if (!deps.openPdf) throw new ReaderError("unavailable", "This environment does not provide the PDF parser.");
        return await readPdf(bytes, name, deps.openPdf);
      case "ods":
        return readOds(bytes, name, format);
      case "xls":
        return readXls(bytes, name, format);
      default:
        throw new ReaderError("unsupported_format", "Unsupported document format: " + (format || "(no extension)") + ".");
    }
  } catch (error) {
    return failed(name, format, error);
  }
}

function startsWith(bytes: Uint8Array, text: string): boolean {
  for (let i = 0; i < text.length; i += 1) if (bytes[i] !== text.charCodeAt(i)) return false;
  return true;
}
