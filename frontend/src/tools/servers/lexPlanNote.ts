// A saved plan is kept readable as a note too: one note per plan, rewritten with each new revision,
// found again through the account's map of plan ids to note ids.
import { accountSegment, readJson, writeJson } from "../../storage/keys";
import type { Plan } from "./lexJournal";
import type { MaterialsBridge } from "./materialsServer";

export type PlanNoteBridge = Pick<MaterialsBridge, "notesStoreRead" | "notesStoreWrite">;

const KEY = "velquin.lexPlanNotes.v1";
const noteMapKey = (account: string) => KEY + ":" + accountSegment(account);

const str = (v: unknown) => (typeof v === "string" ? v : "");
const list = (v: unknown) => (Array.isArray(v) ? (v as Array<Record<string, unknown>>) : []);

const STATUS: Record<string, string> = { todo: "к выполнению", active: "в работе", done: "выполнен", cancelled: "отменён" };

export function planMarkdown(plan: Plan, revisionId: string): string {
  const out = [`_Версия ТЗ в LEX: ${revisionId}_`, ""];
  if (str(plan.summary)) out.push(str(plan.summary), "");
  out.push("## Шаги", "");
  plan.steps.forEach((step, n) => {
    const status = STATUS[str(step.status)] ?? STATUS.todo;
    out.push(`${n + 1}. **${str(step.title)}** (${status})`);
    if (str(step.description)) out.push(`   ${str(step.description)}`);
    if (str(step.verification)) out.push(`   Проверка: ${str(step.verification)}`);
  });
  const assumptions = list(plan.assumptions);
  if (assumptions.length) out.push("", "## Допущения", "", ...assumptions.map((a) => `- ${str(a.text)}`));
  const questions = Array.isArray(plan.questions) ? plan.questions.filter((q): q is string => typeof q === "string") : [];
  if (questions.length) out.push("", "## Вопросы", "", ...questions.map((q) => `- ${q}`));
  return out.join("\n");
}

// The plan's note, created or rewritten; its id, or null when notes cannot be written here.
export async function mirrorPlanNote(bridge: PlanNoteBridge, account: string, planId: string, revisionId: string, plan: Plan, now: string): Promise<string | null> {
  if (!bridge.notesStoreWrite) return null;
  const notes = readJson<Record<string, string>>(noteMapKey(account), {});
  const known = notes[planId] && bridge.notesStoreRead ? ((await bridge.notesStoreRead(account, notes[planId])) as Record<string, unknown> | null) : null;
  const alive = known && known.purge !== true ? known : null;
  const id = alive ? notes[planId] : crypto.randomUUID();
  const revision = alive && typeof alive.revision === "number" ? alive.revision + 1 : 1;
  const title = `ТЗ: ${plan.title}`;
  await bridge.notesStoreWrite(account, { ...(alive ?? { createdAt: now }), id, title, content: planMarkdown(plan, revisionId), updatedAt: now, revision });
  if (!alive) writeJson(noteMapKey(account), { ...notes, [planId]: id });
  return id;
}
