import { describe, expect, it } from "vitest";

import { getDocument } from "./pdfjsForTests";
import { extractBytes } from "./extractBytes";
import { openWith } from "./pdf";

// A small real PDF: each page shows its text with a standard font, or nothing.
function makePdf(pages: string[]): Uint8Array {
  const objects: string[] = [];
  const pageIds = pages.map((_, i) => 4 + i * 2);
  objects[1] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[2] = `<< /Type /Pages /Kids [${pageIds.map((id) => id + " 0 R").join(" ")}] /Count ${pages.length} >>`;
  objects[3] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
  pages.forEach((text, i) => {
    const stream = text ? `BT /F1 18 Tf 72 720 Td (${text}) Tj ET` : "";
    objects[pageIds[i]] = `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents ${pageIds[i] + 1} 0 R >>`;
    objects[pageIds[i] + 1] = `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`;
  });
  let out = "%PDF-1.4\n";
  const offsets: number[] = [];
  for (let id = 1; id < objects.length; id += 1) {
    offsets[id] = out.length;
    out += `${id} 0 obj\n${objects[id]}\nendobj\n`;
  }
  const xref = out.length;
  out += `xref\n0 ${objects.length}\n0000000000 65535 f \n`;
  for (let id = 1; id < objects.length; id += 1) out += String(offsets[id]).padStart(10, "0") + " 00000 n \n";
  out += `trailer\n<< /Size ${objects.length} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return new TextEncoder().encode(out);
}

const openPdf = (data: Uint8Array) => openWith(getDocument as never, data);

describe("PDF reader", { timeout: 30_000 }, () => {
  it("reads page text and notes pages without any", async () => {
    const result = await extractBytes(makePdf(["Hello PDF", ""]), "a.pdf", { openPdf });
    expect(result.status).toBe("partial");
    expect(result.blocks).toEqual([{ locator: { kind: "page", page: 1 }, text: "Hello PDF" }]);
    expect(result.metadata).toEqual({ pages: 2, processedPages: 2, emptyPages: 1 });
    expect(result.limitations).toContain("1 processed PDF page(s) have no extractable text and may contain scans or images.");
  });

  it("reads at most 500 pages", async () => {
    const result = await extractBytes(makePdf(Array.from({ length: 600 }, (_, i) => "Page " + (i + 1))), "long.pdf", { openPdf });
    expect(result.blocks).toHaveLength(500);
    expect(result.status).toBe("partial");
    expect(result.limitations).toContain("Only the first 500 of 600 PDF pages were read.");
  });

  it("calls a broken file corrupt", async () => {
    const result = await extractBytes(new TextEncoder().encode("%PDF-1.4\ngarbage"), "bad.pdf", { openPdf });
    expect(result.status).toBe("corrupt");
    expect(result.blocks).toEqual([]);
  });
});
