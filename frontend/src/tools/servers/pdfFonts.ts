// The fonts of created PDFs (DejaVu, with Cyrillic), shipped as assets of the page under their own
// licence and fetched only when a PDF is made.
import regularUrl from "dejavu-fonts-ttf/ttf/DejaVuSans.ttf?url";
import boldUrl from "dejavu-fonts-ttf/ttf/DejaVuSans-Bold.ttf?url";
import italicUrl from "dejavu-fonts-ttf/ttf/DejaVuSans-Oblique.ttf?url";
import monoUrl from "dejavu-fonts-ttf/ttf/DejaVuSansMono.ttf?url";
import type { PdfFonts } from "./markdownPdf";

async function bytesOf(url: string): Promise<Uint8Array> {
  const response = await fetch(url);
  if (!response.ok) throw new Error("Шрифт для PDF не загрузился (HTTP " + response.status + ").");
  return new Uint8Array(await response.arrayBuffer());
}

export async function loadPdfFonts(): Promise<PdfFonts> {
  const [regular, bold, italic, mono] = await Promise.all([regularUrl, boldUrl, italicUrl, monoUrl].map(bytesOf));
  return { regular, bold, italic, mono };
}
