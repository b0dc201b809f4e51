import { afterEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { RunReport, diagnosticsText, runLogsOf } from "./RunReport";

let root: Root | null = null;
let container: HTMLElement | null = null;

afterEach(() => {
  act(() => root?.unmount());
  container?.remove();
  delete (window as { velquinDesktop?: unknown }).velquinDesktop;
});

async function show(members: Record<string, unknown>, props = { runId: "run-1", sinceMs: 1000.4, untilMs: 2000.6 }) {
  (window as { velquinDesktop?: unknown }).velquinDesktop = members;
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
  await act(async () => root!.render(<RunReport {...props} />));
  const details = container.querySelector<HTMLDetailsElement>("[data-testid=run-report]");
  if (details) {
    details.open = true;
    await act(async () => details.dispatchEvent(new Event("toggle")));
  }
  return container;
}

const button = (el: HTMLElement, text: string) => Array.from(el.querySelectorAll("button")).find((b) => b.textContent === text) as HTMLButtonElement;

describe("the run report", () => {
  it("joins the run's step and relay lines, and says when no relay request carried the run", () => {
    const logs = runLogsOf({ steps: '{"runId":"r"}', relay: '{"run_id":"r","time_ms":5}', relayCorrelation: "run_id", storedReport: null });
    expect(diagnosticsText("r", logs)).toBe('run r\n\n# model steps\n{"runId":"r"}\n\n# relay requests\n{"run_id":"r","time_ms":5}');
    expect(diagnosticsText("r", runLogsOf({ relayCorrelation: "unavailable" }))).toContain("# model steps\n(none)\n\n# relay requests\n(no relay requests");
    expect(runLogsOf({ storedReport: { text: 7 } }).storedReport).toEqual({ text: "" });
    expect(runLogsOf(null)).toEqual({ steps: "", relay: "", relayCorrelation: "", storedReport: null });
  });

  it("reads the run's window in whole milliseconds and saves the written report once", async () => {
    const asked: unknown[][] = [];
    const saved: unknown[][] = [];
    const el = await show({
      diagnosticsReportLogs: async (...args: unknown[]) => (asked.push(args), { steps: "s1", relay: "", relayCorrelation: "unavailable", storedReport: null }),
      diagnosticsSaveReport: async (...args: unknown[]) => (saved.push(args), "/logs/reports/run-run-1.txt"),
    });
    expect(asked).toEqual([["run-1", 1000, 2001]]);
    expect(el.querySelector("[data-testid=run-report-logs]")?.textContent).toContain("s1");
    const save = button(el, "Сохранить отчёт");
    expect(save.disabled).toBe(true);
    const subject = el.querySelector<HTMLInputElement>("[data-testid=run-report-subject]")!;
    await act(async () => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      set.call(subject, "  Зависло  ");
      subject.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => button(el, "Сохранить отчёт").click());
    expect(saved).toHaveLength(1);
    expect(saved[0][0]).toBe("run-1");
    expect(saved[0][1]).toBe("Зависло");
    expect(String(saved[0][2])).toContain("# model steps\ns1");
    expect(el.querySelector("[data-testid=run-report-outcome]")?.textContent).toContain("/logs/reports/run-run-1.txt");
    // the form gives way to the saved text
    expect(el.querySelector("[data-testid=run-report-subject]")).toBeNull();
    expect(el.querySelector("[data-testid=run-report-saved]")?.textContent).toContain("Зависло\n\n");
  });

  it("shows a report saved before instead of the form, and the core's refusal as it is", async () => {
    const el = await show({
      diagnosticsReportLogs: async () => ({ steps: "", relay: "", relayCorrelation: "unavailable", storedReport: { text: "Старый\n\nтекст" } }),
      diagnosticsSaveReport: async () => "x",
    });
    expect(el.querySelector("[data-testid=run-report-saved]")?.textContent).toContain("Старый");
    expect(el.querySelector("[data-testid=run-report-subject]")).toBeNull();

    act(() => root?.unmount());
    container?.remove();
    const failed = await show({ diagnosticsReportLogs: async () => Promise.reject(new Error("Invalid saved report")) });
    expect(failed.querySelector("[role=alert]")?.textContent).toBe("Invalid saved report");
  });

  it("is not offered where the core cannot read run logs", async () => {
    const el = await show({});
    expect(el.querySelector("[data-testid=run-report]")).toBeNull();
  });
});
