// pdf.js as the tests that run in Node.js load it: the library relies on Promise.withResolvers, which
// the pages' engines have and this Node.js lacks.
const promises = Promise as unknown as { withResolvers?: () => unknown };
promises.withResolvers ??= () => {
  let resolve: unknown;
  let reject: unknown;
  const promise = new Promise((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
};
export const { getDocument } = await import("pdfjs-dist/legacy/build/pdf.mjs");
