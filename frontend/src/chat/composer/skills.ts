// The skills the slash menu offers: the project's and the user's, without the ones switched off.
// A chosen skill waits beside the composer and its text goes into the next request only.
import { useEffect, useState } from "react";
import { member } from "../../bridge/bridge";
import { SKILLS_CHANGED, disabledSkills } from "../../tools/plugins/marketplace";

export interface SkillChoice {
  id: string;
  name: string;
  description: string;
}

export const SKILL_PROMPT = "Навык, выбранный для этого хода:";
const disabledNames = () => new Set(disabledSkills());

/** Entries of the native skill list that can be offered; anything malformed is left out. */
export function offeredSkills(list: unknown, disabled: Set<string> = disabledNames()): SkillChoice[] {
  if (!Array.isArray(list)) return [];
  const out: SkillChoice[] = [];
  const seen = new Set<string>();
  for (const e of list as Array<Record<string, unknown>>) {
    if (!e || typeof e.id !== "string" || !e.id || typeof e.name !== "string" || !e.name.trim()) continue;
    if (disabled.has(e.name) || seen.has(e.id)) continue;
    seen.add(e.id);
    out.push({ id: e.id, name: e.name.trim(), description: typeof e.description === "string" ? e.description : "" });
  }
  return out;
}

/** The skills of the chat's folder; none outside the desktop application or when the list fails. */
export function useSkills(projectPath: string | null): SkillChoice[] {
  const [skills, setSkills] = useState<SkillChoice[]>([]);
  // a skill installed, written or switched on or off elsewhere reads the list again
  const [generation, setGeneration] = useState(0);
  useEffect(() => {
    const changed = () => setGeneration((g) => g + 1);
    window.addEventListener(SKILLS_CHANGED, changed);
    return () => window.removeEventListener(SKILLS_CHANGED, changed);
  }, []);
  useEffect(() => {
    const list = member("skillsList");
    if (!list) {
      setSkills([]);
      return;
    }
    let live = true;
    Promise.resolve(list(projectPath))
      .then((r: unknown) => live && setSkills(offeredSkills(r)))
      .catch(() => live && setSkills([]));
    return () => {
      live = false;
    };
  }, [projectPath, generation]);
  return skills;
}

/** The system message that carries the chosen skill into the request. */
export async function skillPrompt(skill: SkillChoice, projectPath: string | null): Promise<string> {
  const read = member("skillsRead");
  if (!read) throw new Error("Навыки доступны в приложении Velquin Desktop.");
  const text = await read(skill.id, projectPath);
  if (typeof text !== "string" || !text.trim()) throw new Error(`Навык «${skill.name}» пуст или не читается.`);
  return SKILL_PROMPT + "\n\n" + text.trim();
}
