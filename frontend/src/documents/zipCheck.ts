// Validates an office package's ZIP structure from its directory alone, before anything is inflated.
import { READER_LIMITS, ReaderError } from "./limits";

export interface ZipEntry {
  name: string;
  compressedSize: number;
  size: number;
}

const EOCD = 0x06054b50;
const ZIP64_LOCATOR = 0x07064b50;
const CENTRAL = 0x02014b50;
const LOCAL = 0x04034b50;
const MAX_COMMENT_TAIL = 65557;

const corrupt = (message = "Office package has no valid ZIP directory.") => new ReaderError("corrupt", message);

export function checkZip(bytes: Uint8Array): ZipEntry[] {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const size = bytes.byteLength;
  if (size < 22) throw corrupt();
  let eocd = -1;
  for (let at = size - 22; at >= Math.max(0, size - MAX_COMMENT_TAIL); at -= 1) {
    if (view.getUint32(at, true) === EOCD && at + 22 + view.getUint16(at + 20, true) === size) {
      eocd = at;
      break;
    }
  }
  if (eocd < 0) throw corrupt();
  if (eocd >= 20 && view.getUint32(eocd - 20, true) === ZIP64_LOCATOR) {
    throw new ReaderError("unsupported_format", "ZIP64 Office packages are not supported by the bounded reader.");
  }
  const disk = view.getUint16(eocd + 4, true);
  const directoryDisk = view.getUint16(eocd + 6, true);
  const onDisk = view.getUint16(eocd + 8, true);
  const total = view.getUint16(eocd + 10, true);
  const directorySize = view.getUint32(eocd + 12, true);
  const directoryOffset = view.getUint32(eocd + 16, true);
  if (total === 0xffff || directorySize === 0xffffffff || directoryOffset === 0xffffffff) {
    throw new ReaderError("unsupported_format", "ZIP64 Office packages are not supported by the bounded reader.");
  }
  if (disk !== 0 || directoryDisk !== 0 || onDisk !== total) throw corrupt("Multi-volume Office packages cannot be read.");
  if (total > READER_LIMITS.zipEntries) throw new ReaderError("resource_limit", "Office package has too many entries.");
  if (directoryOffset + directorySize > eocd) throw corrupt();

  const decoder = new TextDecoder("utf-8", { fatal: true });
  const names = new Set<string>();
  const entries: ZipEntry[] = [];
  let expanded = 0;
  let at = directoryOffset;
  for (let i = 0; i < total; i += 1) {
    if (at + 46 > directoryOffset + directorySize || view.getUint32(at, true) !== CENTRAL) throw corrupt();
    const flags = view.getUint16(at + 8, true);
    const compressedSize = view.getUint32(at + 20, true);
    const entrySize = view.getUint32(at + 24, true);
    const nameLength = view.getUint16(at + 28, true);
    const extraLength = view.getUint16(at + 30, true);
    const commentLength = view.getUint16(at + 32, true);
    const localOffset = view.getUint32(at + 42, true);
    const end = at + 46 + nameLength + extraLength + commentLength;
    if (end > directoryOffset + directorySize) throw corrupt();
    if (flags & 0x1) throw new ReaderError("encrypted", "Encrypted Office entries cannot be read.");
    if (compressedSize === 0xffffffff || entrySize === 0xffffffff || localOffset === 0xffffffff) {
      throw new ReaderError("unsupported_format", "ZIP64 Office entries are unsupported.");
    }
    let name: string;
    try {
      name = decoder.decode(bytes.subarray(at + 46, at + 46 + nameLength));
    } catch {
      throw corrupt("Office package entry name is not valid UTF-8.");
    }
    if (names.has(name)) throw corrupt("Office package has duplicate entry names.");
    names.add(name);
    if (localOffset + 30 > directoryOffset || view.getUint32(localOffset, true) !== LOCAL) throw corrupt();
    const payload = localOffset + 30 + view.getUint16(localOffset + 26, true) + view.getUint16(localOffset + 28, true);
    if (payload + compressedSize > directoryOffset) throw corrupt();
    if (entrySize > READER_LIMITS.entryBytes) throw new ReaderError("resource_limit", "Expanded Office package exceeds the reader size limit.");
    expanded += entrySize;
    if (expanded > READER_LIMITS.expandedBytes) throw new ReaderError("resource_limit", "Expanded Office package exceeds the reader size limit.");
    entries.push({ name, compressedSize, size: entrySize });
    at = end;
  }
  if (at !== directoryOffset + directorySize) throw corrupt();
  return entries;
}
