// Formula tokens of a cell back to the text the sheet shows after "=". Only what a reader needs:
// operands, operators, references and the function table; anything else throws and the caller keeps the
// cached result alone. BIFF8 is the default; `legacy` describes the narrower tokens of BIFF2 to BIFF5.
import { columnName } from "./text";

export class FormulaError extends Error {}

export interface FormulaContext {
  row: number;
  col: number;
  sheetName: (xti: number) => string | null;
  name: (index: number) => string | null;
  legacy?: LegacyTokens;
}

// Before BIFF8, references hold a 14-bit row with the relative flags above it and an 8-bit column,
// strings are bytes in the file's code page, and BIFF2-3 number functions with one byte.
export interface LegacyTokens {
  version: 2 | 3 | 4 | 5;
  text: (bytes: Uint8Array) => string;
  // a sheet of this workbook by its BOUNDSHEET position (3-D references in BIFF5)
  sheet: (index: number) => string | null;
}

// function number -> name and fixed argument count (-1: the token carries the count)
const FUNCTIONS: Record<number, [string, number]> = {};
const TABLE =
  "0 COUNT -1,1 IF -1,2 ISNA 1,3 ISERROR 1,4 SUM -1,5 AVERAGE -1,6 MIN -1,7 MAX -1,8 ROW -1,9 COLUMN -1,10 NA 0,11 NPV -1," +
  "12 STDEV -1,13 DOLLAR -1,14 FIXED -1,15 SIN 1,16 COS 1,17 TAN 1,18 ATAN 1,19 PI 0,20 SQRT 1,21 EXP 1,22 LN 1,23 LOG10 1," +
  "24 ABS 1,25 INT 1,26 SIGN 1,27 ROUND 2,28 LOOKUP -1,29 INDEX -1,30 REPT 2,31 MID 3,32 LEN 1,33 VALUE 1,34 TRUE 0,35 FALSE 0," +
  "36 AND -1,37 OR -1,38 NOT 1,39 MOD 2,40 DCOUNT 3,41 DSUM 3,42 DAVERAGE 3,43 DMIN 3,44 DMAX 3,45 DSTDEV 3,46 VAR -1,47 DVAR 3," +
  "48 TEXT 2,56 PV -1,57 FV -1,58 NPER -1,59 PMT -1,60 RATE -1,61 MIRR 3,62 IRR -1,63 RAND 0,64 MATCH -1,65 DATE 3,66 TIME 3," +
  "67 DAY 1,68 MONTH 1,69 YEAR 1,70 WEEKDAY -1,71 HOUR 1,72 MINUTE 1,73 SECOND 1,74 NOW 0,75 AREAS 1,76 ROWS 1,77 COLUMNS 1," +
  "78 OFFSET -1,82 SEARCH -1,83 TRANSPOSE 1,86 TYPE 1,97 ATAN2 2,98 ASIN 1,99 ACOS 1,100 CHOOSE -1,101 HLOOKUP -1,102 VLOOKUP -1," +
  "105 ISREF 1,109 LOG -1,111 CHAR 1,112 LOWER 1,113 UPPER 1,114 PROPER 1,115 LEFT -1,116 RIGHT -1,117 EXACT 2,118 TRIM 1," +
  "119 REPLACE 4,120 SUBSTITUTE -1,121 CODE 1,124 FIND -1,125 CELL -1,126 ISERR 1,127 ISTEXT 1,128 ISNUMBER 1,129 ISBLANK 1," +
  "130 T 1,131 N 1,140 DATEVALUE 1,141 TIMEVALUE 1,142 SLN 3,143 SYD 4,144 DDB -1,148 INDIRECT -1,162 CLEAN 1,163 MDETERM 1," +
  "164 MINVERSE 1,165 MMULT 2,167 IPMT -1,168 PPMT -1,169 COUNTA -1,183 PRODUCT -1,184 FACT 1,190 ISNONTEXT 1,193 STDEVP -1," +
  "194 VARP -1,197 TRUNC -1,198 ISLOGICAL 1,199 DCOUNTA 3,212 ROUNDUP 2,213 ROUNDDOWN 2,216 RANK -1,219 ADDRESS -1," +
  "220 DAYS360 -1,221 TODAY 0,222 VDB -1,227 MEDIAN -1,228 SUMPRODUCT -1,229 SINH 1,230 COSH 1,231 TANH 1,232 ASINH 1," +
  "233 ACOSH 1,234 ATANH 1,235 DGET 3,244 INFO 1,247 DB -1,252 FREQUENCY 2,261 ERROR.TYPE 1,269 AVEDEV -1,276 COMBIN 2," +
  "279 EVEN 1,285 FLOOR 2,288 CEILING 2,298 ODD 1,299 PERMUT 2,321 SUMSQ -1,325 LARGE 2,326 SMALL 2,336 CONCATENATE -1," +
  "337 POWER 2,342 RADIANS 1,343 DEGREES 1,344 SUBTOTAL -1,345 SUMIF -1,346 COUNTIF 2,347 COUNTBLANK 1,351 DATEDIF 3," +
  "354 ROMAN -1,359 HYPERLINK -1,361 AVERAGEA -1,362 MAXA -1,363 MINA -1";
for (const entry of TABLE.split(",")) {
  const [n, name, args] = entry.split(" ");
  FUNCTIONS[Number(n)] = [name, Number(args)];
}

const BINARY: Record<number, string> = { 3: "+", 4: "-", 5: "*", 6: "/", 7: "^", 8: "&", 9: "<", 10: "<=", 11: "=", 12: ">=", 13: ">", 14: "<>", 15: " ", 16: ",", 17: ":" };
export const ERRORS: Record<number, string> = { 0x00: "#NULL!", 0x07: "#DIV/0!", 0x0f: "#VALUE!", 0x17: "#REF!", 0x1d: "#NAME?", 0x24: "#NUM!", 0x2a: "#N/A" };

function quoteSheet(name: string): string {
  return /^[\p{L}_][\p{L}\p{N}_.]*$/u.test(name) ? name : "'" + name.replace(/'/g, "''") + "'";
}

// A cell address; in shared formulas (`relative`) flagged parts are offsets from the cell.
function address(rw: number, colField: number, ctx: FormulaContext, relative: boolean): string {
  const colRel = (colField & 0x4000) !== 0;
  const rowRel = (colField & 0x8000) !== 0;
  let col = colField & 0x3fff;
  let row = rw;
  if (relative && colRel) col = (ctx.col + ((col & 0xff) << 24 >> 24)) & 0xff;
  if (relative && rowRel) row = (ctx.row + ((rw << 16) >> 16)) & 0xffff;
  return (colRel ? "" : "$") + columnName(col) + (rowRel ? "" : "$") + (row + 1);
}

// A legacy reference turned into BIFF8's fields: the flags move to the column word, and a shared
// formula's 14-bit row offset is sign-extended to the 16 bits `address` reads.
function legacyAddress(rwField: number, col: number, ctx: FormulaContext, relative: boolean): string {
  const flags = rwField & 0xc000;
  let rw = rwField & 0x3fff;
  if (relative && flags & 0x8000) rw = ((rw << 18) >> 18) & 0xffff;
  return address(rw, col | flags, ctx, relative);
}

export function decodeFormula(rgce: Uint8Array, ctx: FormulaContext, shared = false): string {
  const view = new DataView(rgce.buffer, rgce.byteOffset, rgce.byteLength);
  const stack: string[] = [];
  const need = (n: number) => {
    if (pos + n > rgce.length) throw new FormulaError("formula ends inside a token");
  };
  const pop = () => {
    const v = stack.pop();
    if (v === undefined) throw new FormulaError("formula stack is empty");
    return v;
  };
  const sheetPrefix = (xti: number) => {
    const name = ctx.sheetName(xti);
    if (name === null) throw new FormulaError("reference to an unknown sheet");
    return quoteSheet(name) + "!";
  };
  const call = (fn: number, argc: number) => {
    const entry = FUNCTIONS[fn];
    if (!entry) throw new FormulaError("unknown function " + fn);
    const count = argc >= 0 ? argc : entry[1];
    if (count < 0) throw new FormulaError("function without an argument count");
    if (count > stack.length) throw new FormulaError("formula stack is empty");
    const args = stack.splice(stack.length - count, count);
    stack.push(entry[0] + "(" + args.join(",") + ")");
  };
  const legacy = ctx.legacy;
  const legacySheetPrefix = (at: number) => {
    // a negative EXTERNSHEET index marks this workbook's own sheets; other books are not named here
    const ext = view.getInt16(at, true);
    const first = view.getUint16(at + 10, true);
    const name = ext < 0 && first === view.getUint16(at + 12, true) ? legacy?.sheet(first) ?? null : null;
    if (name === null) throw new FormulaError("reference to an unknown sheet");
    return quoteSheet(name) + "!";
  };
  // the tokens whose layout differs before BIFF8; the rest fall through to the shared decoding
  const legacyToken = (base: number): boolean => {
    if (!legacy) return false;
    const old = legacy.version < 4;
    switch (base) {
      case 0x17: {
        need(1);
        const cch = rgce[pos];
        need(1 + cch);
        stack.push('"' + legacy.text(rgce.subarray(pos + 1, pos + 1 + cch)).replace(/"/g, '""') + '"');
        pos += 1 + cch;
        return true;
      }
      case 0x19:
        if (legacy.version > 2) return false;
        need(2);
        if (rgce[pos] & 0x04) throw new FormulaError("unsupported BIFF2 choose");
        if (rgce[pos] & 0x10) stack.push("SUM(" + pop() + ")");
        pos += 2;
        return true;
      case 0x21:
        if (!old) return false;
        need(1);
        call(rgce[pos], -1);
        pos += 1;
        return true;
      case 0x22:
        if (!old) return false;
        need(2);
        call(rgce[pos + 1], rgce[pos]);
        pos += 2;
        return true;
      case 0x23: {
        if (legacy.version < 5) throw new FormulaError("defined names before BIFF5");
        need(14);
        const name = ctx.name(view.getUint16(pos, true));
        if (name === null) throw new FormulaError("unknown defined name");
        stack.push(name);
        pos += 14;
        return true;
      }
      case 0x24: case 0x2c: need(3); stack.push(legacyAddress(view.getUint16(pos, true), rgce[pos + 2], ctx, shared && base === 0x2c)); pos += 3; return true;
      case 0x25: case 0x2d: {
        need(6);
        const rel = shared && base === 0x2d;
        stack.push(legacyAddress(view.getUint16(pos, true), rgce[pos + 4], ctx, rel) + ":" + legacyAddress(view.getUint16(pos + 2, true), rgce[pos + 5], ctx, rel));
        pos += 6;
        return true;
      }
      case 0x26: case 0x27: case 0x28: case 0x29: case 0x2e: case 0x2f:
        if (legacy.version < 5) throw new FormulaError("unsupported legacy memory token");
        return false;
      case 0x2a: need(3); stack.push("#REF!"); pos += 3; return true;
      case 0x2b: need(6); stack.push("#REF!"); pos += 6; return true;
      case 0x3a: need(17); stack.push(legacySheetPrefix(pos) + legacyAddress(view.getUint16(pos + 14, true), rgce[pos + 16], ctx, false)); pos += 17; return true;
      case 0x3b: {
        need(20);
        const prefix = legacySheetPrefix(pos);
        stack.push(prefix + legacyAddress(view.getUint16(pos + 14, true), rgce[pos + 18], ctx, false) + ":" + legacyAddress(view.getUint16(pos + 16, true), rgce[pos + 19], ctx, false));
        pos += 20;
        return true;
      }
      case 0x3c: need(17); stack.push("#REF!"); pos += 17; return true;
      case 0x3d: need(20); stack.push("#REF!"); pos += 20; return true;
      default:
        return false;
    }
  };
  let pos = 0;
  while (pos < rgce.length) {
    const ptg = rgce[pos];
    pos += 1;
    const base = ptg >= 0x20 ? (ptg & 0x1f) | 0x20 : ptg;
    if (BINARY[base]) {
      const b = pop();
      const a = pop();
      stack.push(a + BINARY[base] + b);
      continue;
    }
    if (legacyToken(base)) continue;
    switch (base) {
      case 0x12: stack.push("+" + pop()); break;
      case 0x13: stack.push("-" + pop()); break;
      case 0x14: stack.push(pop() + "%"); break;
      case 0x15: stack.push("(" + pop() + ")"); break;
      case 0x16: stack.push(""); break;
      case 0x17: {
        need(2);
        const cch = rgce[pos];
        const wide = (rgce[pos + 1] & 1) !== 0;
        pos += 2;
        need(cch * (wide ? 2 : 1));
        let s = "";
        for (let i = 0; i < cch; i += 1) s += String.fromCharCode(wide ? view.getUint16(pos + i * 2, true) : rgce[pos + i]);
        pos += cch * (wide ? 2 : 1);
        stack.push('"' + s.replace(/"/g, '""') + '"');
        break;
      }
      case 0x19: {
        need(3);
        const flags = rgce[pos];
        const data = view.getUint16(pos + 1, true);
        pos += 3;
        if (flags & 0x04) {
          need((data + 1) * 2);
          pos += (data + 1) * 2;
        }
        if (flags & 0x10) stack.push("SUM(" + pop() + ")");
        break;
      }
      case 0x1c: need(1); stack.push(ERRORS[rgce[pos]] ?? "#N/A"); pos += 1; break;
      case 0x1d: need(1); stack.push(rgce[pos] ? "TRUE" : "FALSE"); pos += 1; break;
      case 0x1e: need(2); stack.push(String(view.getUint16(pos, true))); pos += 2; break;
      case 0x1f: need(8); stack.push(String(view.getFloat64(pos, true))); pos += 8; break;
      case 0x21: need(2); call(view.getUint16(pos, true), -1); pos += 2; break;
      case 0x22: need(3); call(view.getUint16(pos + 1, true) & 0x7fff, rgce[pos]); pos += 3; break;
      case 0x23: {
        need(4);
        const name = ctx.name(view.getUint32(pos, true));
        if (name === null) throw new FormulaError("unknown defined name");
        stack.push(name);
        pos += 4;
        break;
      }
      case 0x24: case 0x2c: need(4); stack.push(address(view.getUint16(pos, true), view.getUint16(pos + 2, true), ctx, shared && base === 0x2c)); pos += 4; break;
      case 0x25: case 0x2d: {
        need(8);
        const rel = shared && base === 0x2d;
        const from = address(view.getUint16(pos, true), view.getUint16(pos + 4, true), ctx, rel);
        const to = address(view.getUint16(pos + 2, true), view.getUint16(pos + 6, true), ctx, rel);
        stack.push(from + ":" + to);
        pos += 8;
        break;
      }
      case 0x26: case 0x27: case 0x28: need(6); pos += 6; break;
      case 0x29: case 0x2e: case 0x2f: need(2); pos += 2; break;
      case 0x2a: need(4); stack.push("#REF!"); pos += 4; break;
      case 0x2b: need(8); stack.push("#REF!"); pos += 8; break;
      case 0x3a: need(6); stack.push(sheetPrefix(view.getUint16(pos, true)) + address(view.getUint16(pos + 2, true), view.getUint16(pos + 4, true), ctx, false)); pos += 6; break;
      case 0x3b: {
        need(10);
        const prefix = sheetPrefix(view.getUint16(pos, true));
        stack.push(prefix + address(view.getUint16(pos + 2, true), view.getUint16(pos + 6, true), ctx, false) + ":" + address(view.getUint16(pos + 4, true), view.getUint16(pos + 8, true), ctx, false));
        pos += 10;
        break;
      }
      case 0x3c: need(6); stack.push("#REF!"); pos += 6; break;
      case 0x3d: need(10); stack.push("#REF!"); pos += 10; break;
      default:
        throw new FormulaError("unsupported formula token 0x" + ptg.toString(16));
    }
  }
  if (stack.length !== 1) throw new FormulaError("formula does not reduce to one value");
  return stack[0];
}
