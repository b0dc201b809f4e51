// A Chromium trace of a page through its DevTools session, for the benches that show where a
// page's main thread spends its time.

/** Starts tracing the page's browser with the given categories; answers the session to end it with. */
export async function startTrace(context, page, categories) {
  const cdp = await context.newCDPSession(page);
  await cdp.send("Tracing.start", { traceConfig: { includedCategories: categories }, transferMode: "ReturnAsStream" });
  return cdp;
}

/** Ends the trace and answers its text (the trace file's JSON). */
export async function stopTrace(cdp) {
  const complete = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
  await cdp.send("Tracing.end");
  const { stream } = await complete;
  const parts = [];
  for (;;) {
    const chunk = await cdp.send("IO.read", { handle: stream, size: 1 << 20 });
    parts.push(chunk.base64Encoded ? Buffer.from(chunk.data, "base64").toString() : chunk.data);
    if (chunk.eof) break;
  }
  await cdp.send("IO.close", { handle: stream });
  return parts.join("");
}

/** The thread an event ran on. */
export const threadOf = (e) => `${e.pid}:${e.tid}`;

/** The page's renderer main thread in a trace's events: the busiest thread named so. */
export function rendererMain(events) {
  const names = new Map(events.filter((e) => e.ph === "M" && e.name === "thread_name").map((e) => [threadOf(e), e.args.name]));
  const counts = new Map();
  for (const e of events) if (e.ph === "X" && names.get(threadOf(e)) === "CrRendererMain") counts.set(threadOf(e), (counts.get(threadOf(e)) ?? 0) + 1);
  return [...counts].sort((a, b) => b[1] - a[1])[0]?.[0];
}
