// The compound-file reader `cfb` sets module.exports only where a global `require` exists, which a
// bundled worker lacks: without this its exports stay empty in the built page.
const GUARD = "if(typeof require !== 'undefined' && typeof module !== 'undefined' && typeof DO_NOT_EXPORT_CFB === 'undefined') { module.exports = CFB; }";

export function cfbExports() {
  return {
    name: "cfb-exports",
    transform(code, id) {
      if (!/[\\/]node_modules[\\/]cfb[\\/]cfb\.js$/.test(id)) return null;
      if (!code.includes(GUARD)) throw new Error("cfb's export line changed; check scripts/cfbExports.mjs");
      return { code: code.replace(GUARD, "module.exports = CFB;"), map: null };
    },
  };
}
