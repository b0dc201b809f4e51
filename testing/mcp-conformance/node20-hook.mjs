// The conformance runner imports fs.globSync, which Node 22 brought; only its tier reports use it,
// and the tests do not. On an older Node the import is left out and the name throws when called.
export async function load(url, context, next) {
  const loaded = await next(url, context);
  if (!url.includes("/@modelcontextprotocol/conformance/dist/index.js") || !loaded.source) return loaded;
  const text = String(loaded.source);
  if (!text.includes("globSync as o,")) return loaded;
  const source = text.replace("globSync as o,", "") + '\nfunction o(){throw new Error("fs.globSync needs Node 22");}\n';
  return { ...loaded, source, shortCircuit: true };
}
