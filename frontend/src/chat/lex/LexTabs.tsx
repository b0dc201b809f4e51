// The chat's LEX and plan tabs: the project's map, or one saved plan at one revision, beside the chat.
import type { Tab } from "../../layout/layout";
import type { TabContext } from "../panel/tabContext";
import { LexMap } from "./LexMap";

export function LexTab({ tab, ctx }: { tab: Tab; ctx: TabContext }) {
  const plan = tab.kind === "plan";
  return (
    <div className="lex-tab" data-testid={plan ? "plan-tab" : "lex-tab"}>
      <LexMap
        account={ctx.account}
        folder={tab.params.projectPath ?? ctx.projectPath}
        planId={plan ? tab.params.planId : undefined}
        revisionId={plan ? tab.params.revisionId : undefined}
        focusNodeId={tab.params.focusNodeId}
        orientation={tab.params.orientation === "LR" || tab.params.orientation === "TB" ? tab.params.orientation : undefined}
        onOrientation={(orientation) => ctx.updateMaterialParams?.(tab.id, { orientation })}
      />
    </div>
  );
}
