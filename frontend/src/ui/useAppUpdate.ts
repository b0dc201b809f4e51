import { useEffect, useState } from "react";
import { bridge } from "../bridge/bridge";
import { isLocalOnlyEdition } from "../boot/profile";
import { NO_UPDATE, type UpdateController, type UpdateState } from "../shell/appUpdate";
import { desktopUpdateController } from "../shell/desktopUpdater";

/** The update flow of the desktop application; none outside it and in the local-only edition. */
export function useAppUpdate(): { state: UpdateState; controller: UpdateController | null } {
  const [controller] = useState(() => (bridge() && !isLocalOnlyEdition() ? desktopUpdateController() : null));
  const [state, setState] = useState<UpdateState>(() => controller?.state() ?? NO_UPDATE);
  useEffect(() => {
    if (!controller) return;
    const unsubscribe = controller.subscribe(setState);
    setState(controller.state());
    controller.start();
    return unsubscribe;
  }, [controller]);
  return { state, controller };
}
