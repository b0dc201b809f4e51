// The send's rules are large Unicode patterns: compiled ahead in a page's idle moments.
import { inIdleSlices } from "./idleSlices";
import { TURN_RULE_USES } from "./runConfig";
import { CONTRACT_PATTERNS } from "./taskControl";
import { STEP_TOOL_PATTERNS } from "./toolSelection";

const USES = [...TURN_RULE_USES, ...[...CONTRACT_PATTERNS, ...STEP_TOOL_PATTERNS].map((p) => (text: string) => p.test(text))];
// The engine compiles a pattern for one-byte texts and again for two-byte ones (the dash makes the
// second, as Cyrillic does), and each again to machine code at its next use.
const WARM_TEXTS = ["find online and fix the code, build ui and research sources", "offline only — no network"];

/**
 * The turn's patterns (some 70 ms at their first uses), the contract's and the step tools' are run
 * ahead in the page's idle moments (`later`), a few uses at a time, so that neither a person's first
 * send nor a long task of their own holds the page.
 */
export function warmTurnRules(later: (fn: () => void) => void, now: () => number = () => performance.now()): void {
  inIdleSlices(USES.flatMap((use) => WARM_TEXTS.flatMap((t) => [() => use(t), () => use(t)])), later, now);
}
