import { createNotifications, type Notifications } from "./notifications";
import {
  currentPlatform,
  hostAvailable,
  invokeCommand,
  invokePlugin,
  randomId,
  windowFocused,
} from "../platform/shellServices";

let instance: Notifications | null = null;

/** The page's one notification service; its permission request is made at most once per page. */
export function desktopNotifications(): Notifications {
  instance ??= createNotifications({
    macos: currentPlatform() === "macos",
    available: hostAvailable(),
    plugin: (command, args) => invokePlugin("notification", command, args),
    command: invokeCommand,
    focused: windowFocused,
    newId: () => randomId(),
  });
  return instance;
}
