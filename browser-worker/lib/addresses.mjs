// Which hosts and addresses a page read may reach: public ones only, as the core's page reader
// decides, plus the loopback addresses a test named in its request.
import net from "node:net";

const REFUSED_V4 = [
  ["0.0.0.0", 8], ["10.0.0.0", 8], ["100.64.0.0", 10], ["127.0.0.0", 8], ["169.254.0.0", 16],
  ["172.16.0.0", 12], ["192.0.0.0", 24], ["192.0.2.0", 24], ["192.88.99.0", 24], ["192.168.0.0", 16],
  ["198.18.0.0", 15], ["198.51.100.0", 24], ["203.0.113.0", 24], ["224.0.0.0", 3],
];

export const REFUSED_TEXT =
  "адреса этого компьютера, локальной сети и служебных диапазонов так не открываются — используйте show_page";

function v4Value(text) {
  return text.split(".").reduce((acc, part) => ((acc << 8) | Number(part)) >>> 0, 0);
}

function isPublicV4(text) {
  const v = v4Value(text);
  return REFUSED_V4.every(([base, bits]) => {
    const mask = bits === 0 ? 0 : (~0 << (32 - bits)) >>> 0;
    return ((v & mask) >>> 0) !== ((v4Value(base) & mask) >>> 0);
  });
}

function v6Groups(text) {
  let [head, tail] = text.includes("::") ? text.split("::") : [text, null];
  const parse = (s) => (s ? s.split(":") : []);
  let a = parse(head), b = tail === null ? [] : parse(tail);
  const last = (tail === null ? a : b).at(-1);
  let v4 = null;
  if (last && last.includes(".")) {
    v4 = last;
    (tail === null ? a : b).pop();
  }
  const fill = 8 - a.length - b.length - (v4 ? 2 : 0);
  const groups = [...a, ...Array(tail === null ? 0 : fill).fill("0"), ...b].map((g) => parseInt(g, 16));
  if (v4) {
    const n = v4Value(v4);
    groups.push(n >>> 16, n & 0xffff);
  }
  return groups;
}

function isPublicV6(text) {
  const g = v6Groups(text.toLowerCase().replace(/%.*$/, ""));
  if (g.slice(0, 5).every((x) => x === 0) && g[5] === 0xffff) {
    return isPublicV4(`${g[6] >> 8}.${g[6] & 255}.${g[7] >> 8}.${g[7] & 255}`);
  }
  const [g0, g1] = g;
  if (g0 < 0x2000 || g0 > 0x3fff) return false;
  if (g0 === 0x2002) return false;
  if (g0 === 0x2001 && g1 < 0x0200) return false;
  if (g0 === 0x2001 && g1 === 0x0db8) return false;
  if (g0 === 0x3fff && g1 < 0x1000) return false;
  return true;
}

export function isPublicAddress(ip) {
  const kind = net.isIP(ip);
  if (kind === 4) return isPublicV4(ip);
  if (kind === 6) return isPublicV6(ip);
  return false;
}

export function refusedHostName(host) {
  const name = host.replace(/\.+$/, "").toLowerCase();
  return (
    name === "" || name === "localhost" || name.endsWith(".localhost") || name.endsWith(".local") ||
    name.endsWith(".internal")
  );
}

// allowLocal: addresses (as text) that a test lets through besides the public ones.
export function addressPolicy(allowLocal = []) {
  const extra = new Set(allowLocal);
  return {
    allowed: (ip) => isPublicAddress(ip) || extra.has(ip),
    refusedName: (host) => refusedHostName(host),
  };
}
