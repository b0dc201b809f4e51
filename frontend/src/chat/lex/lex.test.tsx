import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { installBridge } from "../../bridge/bridge";
import { appendEvent, emptyRecord, foldJournal, type LexRecord } from "../../tools/servers/lexJournal";
import { lexRecordId, lexViewOf, readLexRecord } from "../../tools/servers/lexServer";
import { layoutMap, planOnly } from "./lexGraph";
import { LexMap } from "./LexMap";
import { ContextDialog } from "./ContextDialog";
import { setupCommands } from "../panel/environment";

const FOLDER = "/work/shop";
const user = (n: number) => ({ key: "user:" + n, kind: "user" as const });
const PLAN_V1 = { title: "Магазин", steps: [{ id: "db", title: "Схема базы", verification: "миграция проходит" }, { id: "api", title: "API заказов", dependsOn: ["db"], verification: "тесты API" }] };
const PLAN_V2 = { ...PLAN_V1, steps: [...PLAN_V1.steps, { id: "ui", title: "Витрина", dependsOn: ["api"], verification: "страница открывается" }] };

function record(id: string): LexRecord {
  let r = emptyRecord(id, FOLDER);
  r = appendEvent(r, "plan.proposed", { planId: "P", revisionId: "v1", goalRevision: "none", plan: PLAN_V1 }, { key: "request:a", kind: "agent", chatId: "c" }, "t", "e1");
  r = appendEvent(r, "plan.proposed", { planId: "P", revisionId: "v2", goalRevision: "none", plan: PLAN_V2 }, { key: "request:b", kind: "agent", chatId: "c" }, "t", "e2");
  return appendEvent(r, "node.proposed", { nodeId: "REQ-1", type: "requirement", title: "Оплата картой", relatesTo: ["P/api"], quote: "нужна оплата картой" }, { key: "agent:x", kind: "agent", chatId: "c" }, "t", "e3");
}

describe("the map's layout", () => {
  it("ranks what depends on something after it, top-down or left-right, and shows one plan at one revision", async () => {
    const folded = foldJournal(record(await lexRecordId(FOLDER)));
    const at = (graph: ReturnType<typeof layoutMap>, id: string) => graph.nodes.find((n) => n.item.id === id)!;
    const tb = layoutMap(folded, "TB");
    expect(at(tb, "P/api").y).toBeGreaterThan(at(tb, "P/db").y);
    expect(at(tb, "P/ui").y).toBeGreaterThan(at(tb, "P/api").y);
    expect(at(tb, "REQ-1").y).toBeGreaterThan(at(tb, "P/api").y);
    const lr = layoutMap(folded, "LR");
    expect(at(lr, "P/api").x).toBeGreaterThan(at(lr, "P/db").x);
    expect(tb.edges.map((e) => [e.from, e.to]).sort()).toEqual([["P", "P/db"], ["P/api", "P/ui"], ["P/api", "REQ-1"], ["P/db", "P/api"]]);
    expect(tb.edges.every((e) => e.points.length >= 2)).toBe(true);
    const old = planOnly(folded, "P", "v1")!;
    expect(layoutMap(old, "TB").nodes.map((n) => n.item.id).sort()).toEqual(["P", "P/api", "P/db"]);
    expect(planOnly(folded, "P", "v9")).toBeNull();
    expect(planOnly(folded, "Q")).toBeNull();
  });
});

describe("setup commands", () => {
  it.each([
    [["package.json", "package-lock.json", "README.md"], ["npm ci"]],
    [["package.json", "pnpm-lock.yaml"], ["pnpm install --frozen-lockfile"]],
    [["package.json"], ["npm install"]],
    [["pyproject.toml", "requirements.txt", "Cargo.toml"], ["python3 -m venv .venv && .venv/bin/pip install -r requirements.txt", "cargo fetch"]],
    [["go.mod", "CMakeLists.txt", "setup.sh"], ["go mod download", "cmake -S . -B build", "sh ./setup.sh"]],
    [["README.md", "src"], []],
  ])("%j → %j", (names, commands) => {
    expect(setupCommands(names).map((c) => c.command)).toEqual(commands);
  });
});

describe("the map's views", () => {
  let root: Root | null = null;
  let box: HTMLElement | null = null;
  const stored = new Map<string, LexRecord>();

  beforeEach(async () => {
    localStorage.clear();
    stored.clear();
    const id = await lexRecordId(FOLDER);
    stored.set(id, record(id));
    delete (window as { velquinDesktop?: unknown }).velquinDesktop;
    installBridge({
      invoke: async (cmd: string, args?: Record<string, unknown>) => {
        if (cmd === "lex_store_read") return structuredClone(stored.get(String(args?.id)) ?? null);
        if (cmd === "lex_store_write") {
          const r = args?.record as LexRecord;
          stored.set(r.id, structuredClone(r));
          return null;
        }
        throw new Error("not_built: " + cmd);
      },
      listen: async () => () => undefined,
    } as never);
    box = document.createElement("div");
    document.body.appendChild(box);
    root = createRoot(box);
  });
  afterEach(() => {
    act(() => root?.unmount());
    box?.remove();
    document.body.innerHTML = "";
  });

  // the store's answers come back asynchronously: wait for the state, not for a time
  const until = (check: () => void) =>
    vi.waitFor(async () => {
      await act(async () => undefined);
      check();
    }, { timeout: 20_000 });
  const click = async (el: Element | null | undefined) => {
    expect(el).toBeTruthy();
    await act(async () => (el as HTMLElement).click());
  };
  const events = () => [...stored.values()][0].events.map((e) => e.type);

  it("draws the plan focused on a node and lets a person confirm a proposal", async () => {
    await act(async () => root!.render(<LexMap account="acc" folder={FOLDER} focusNodeId="REQ-1" orientation="TB" onOrientation={() => undefined} />));
    await until(() => expect(box!.querySelectorAll("[data-testid=lex-node]")).toHaveLength(5));
    const nodes = [...box!.querySelectorAll("[data-testid=lex-node]")].map((n) => n.getAttribute("data-node-id"));
    expect(nodes.sort()).toEqual(["P", "P/api", "P/db", "P/ui", "REQ-1"]);
    expect(box!.querySelector("[data-testid=lex-detail]")?.textContent).toContain("Оплата картой");
    expect(box!.querySelector("[data-testid=lex-findings]")?.textContent).toBe("Находок: 1");
    await click([...box!.querySelectorAll("[data-testid=lex-detail] button")].find((b) => b.textContent === "Подтвердить"));
    await until(() => expect(events()).toEqual(["plan.proposed", "plan.proposed", "node.proposed", "node.confirmed"]));
    await until(() => expect(box!.querySelector("[data-testid=lex-findings]")).toBeNull());
  });

  it("shows an older revision of a plan in a plan tab", async () => {
    await act(async () => root!.render(<LexMap account="acc" folder={FOLDER} planId="P" revisionId="v1" focusNodeId="api" orientation="LR" onOrientation={() => undefined} />));
    await until(() => expect(box!.querySelectorAll("[data-testid=lex-node]").length).toBeGreaterThan(0));
    expect([...box!.querySelectorAll("[data-testid=lex-node]")].map((n) => n.getAttribute("data-node-id")).sort()).toEqual(["P", "P/api", "P/db"]);
    expect(box!.querySelector(".lex-node.selected")?.getAttribute("data-node-id")).toBe("P/api");
  });

  it("remembers each view's orientation and focus in the record, adding no event; a record stored without views opens top-down", async () => {
    const id = await lexRecordId(FOLDER);
    const { views: _views, ...withoutViews } = record(id);
    stored.set(id, withoutViews as LexRecord);
    const pressed = () => box!.querySelector(".lex-switch [aria-pressed=true]")?.textContent;
    const node = (nodeId: string) => box!.querySelector(`[data-testid=lex-node][data-node-id='${nodeId}']`);
    await act(async () => root!.render(<LexMap account="acc" folder={FOLDER} />));
    await until(() => expect(node("P/db")).toBeTruthy());
    expect(pressed()).toBe("Сверху вниз");
    await click([...box!.querySelectorAll(".lex-switch button")].find((b) => b.textContent === "Слева направо"));
    await until(() => expect(stored.get(id)?.views).toEqual({ lex: { orientation: "LR" } }));
    // the turned map is laid out again: its nodes come back once that is done
    await until(() => expect(node("P/db")).toBeTruthy());
    await click(node("P/db"));
    await until(() => expect(stored.get(id)?.views).toEqual({ lex: { orientation: "LR", focusNodeId: "P/db" } }));
    expect(events()).toEqual(["plan.proposed", "plan.proposed", "node.proposed"]);

    act(() => root!.unmount());
    root = createRoot(box!);
    await act(async () => root!.render(<LexMap account="acc" folder={FOLDER} />));
    await until(() => expect(box!.querySelector(".lex-node.selected")?.getAttribute("data-node-id")).toBe("P/db"));
    expect(pressed()).toBe("Слева направо");
    // a plan's own view remembers separately, and a tab's own orientation wins over the memory
    await act(async () => root!.render(<LexMap account="acc" folder={FOLDER} planId="P" />));
    await until(() => expect(box!.querySelector(".lex-node.selected")).toBeNull());
    expect(pressed()).toBe("Сверху вниз");
    await act(async () => root!.render(<LexMap account="acc" folder={FOLDER} orientation="TB" />));
    expect(pressed()).toBe("Сверху вниз");
  });

  it.each([["a list", []], ["a text", "LR"], ["an unknown orientation", { lex: { orientation: "diagonal", focusNodeId: 7 } }]])("views stored as %s read as none", async (_, views) => {
    const id = await lexRecordId(FOLDER);
    stored.set(id, { ...record(id), views } as LexRecord);
    const read = await readLexRecord({ lexStoreRead: async () => stored.get(id) }, "acc", FOLDER);
    expect(lexViewOf(read, "lex")).toEqual({});
  });

  it("shows a fact added to a project without a plan in the graph and in the list", async () => {
    const id = await lexRecordId(FOLDER);
    stored.set(id, appendEvent(emptyRecord(id, FOLDER), "fact.added", { factId: "FACT-1", text: "Оплата идёт через банк-эквайер", sourceIds: [] }, user(1), "t", "e1"));
    await act(async () => root!.render(<LexMap account="acc" folder={FOLDER} />));
    await until(() => expect(box!.querySelector("[data-testid=lex-node][data-node-id='FACT-1']")).toBeTruthy());
    expect(box!.querySelector("[data-testid=lex-empty]")).toBeNull();
    await click([...box!.querySelectorAll(".lex-switch button")].find((b) => b.textContent === "Список"));
    await until(() => expect(box!.querySelector("[data-testid=lex-list] [data-node-id='FACT-1']")?.textContent).toContain("Оплата идёт через банк-эквайер"));
  });

  it("adds and removes facts and sets the goal in the context dialog", async () => {
    await act(async () => root!.render(<ContextDialog account="acc" folder={FOLDER} onClose={() => undefined} />));
    const dialog = () => document.querySelector("[data-testid=lex-context-dialog]")!;
    await until(() => expect(dialog().querySelector("textarea[aria-label='Новый факт']")).toBeTruthy());
    const type = async (el: HTMLTextAreaElement, text: string) => {
      const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
      await act(async () => {
        set.call(el, text);
        el.dispatchEvent(new Event("input", { bubbles: true }));
      });
    };
    await type(dialog().querySelector("textarea[aria-label='Новый факт']")!, "Оплата идёт через банк-эквайер");
    await click([...dialog().querySelectorAll("button")].find((b) => b.textContent === "Добавить факт"));
    await until(() => expect(dialog().querySelector("[data-testid=lex-facts]")?.textContent).toContain("Оплата идёт через банк-эквайер"));
    await type(dialog().querySelector("#lex-goal")!, "Запустить магазин к весне");
    await until(() => expect(([...dialog().querySelectorAll("button")].find((b) => b.textContent === "Сохранить цель") as HTMLButtonElement).disabled).toBe(false));
    await click([...dialog().querySelectorAll("button")].find((b) => b.textContent === "Сохранить цель"));
    await until(() => expect(events().slice(3)).toEqual(["fact.added", "intent.set"]));
    await until(() => expect((dialog().querySelector("[aria-label='Убрать факт']") as HTMLButtonElement).disabled).toBe(false));
    await click(dialog().querySelector("[aria-label='Убрать факт']"));
    await until(() => expect(events().slice(3)).toEqual(["fact.added", "intent.set", "fact.removed"]));
    const folded = foldJournal([...stored.values()][0]);
    expect([folded.facts.size, folded.intent?.text, folded.goalRevision.startsWith("goal-")]).toEqual([0, "Запустить магазин к весне", true]);
  });
});
