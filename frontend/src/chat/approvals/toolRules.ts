// The user's tool rules of the signed-in account.
import { readScoped, writeScoped } from "../../storage/keys";
import { normaliseRules, type ToolRules } from "./policy";

export const TOOL_RULES_KEY = "velquin_desktop_tool_rules_v1";

export const readToolRules = (account: string | null): ToolRules => normaliseRules(readScoped<unknown>(TOOL_RULES_KEY, null, account));
export const saveToolRules = (account: string | null, rules: ToolRules): boolean => writeScoped(TOOL_RULES_KEY, rules, account);
