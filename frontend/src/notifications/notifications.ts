// System notifications over the desktop shell's notification service. On macOS the core's
// response-notification commands carry them; elsewhere the shell's plugin is called directly.

export type NotificationStatus = "granted" | "denied" | "unavailable";

export interface NotificationPort {
  macos: boolean;
  /** False outside the application: nothing can be shown at all. */
  available: boolean;
  plugin(command: string, args?: Record<string, unknown>): Promise<unknown>;
  command(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  focused(): Promise<boolean>;
  newId(): string;
}

export interface NotificationContent {
  title: string;
  body?: string;
}

export type NotificationKind = "answer" | "error" | "permission";

export const NOTIFICATION_SOUND = "Notification.wav";

export interface Notifications {
  status(): Promise<NotificationStatus>;
  requestPermission(): Promise<NotificationStatus>;
  /** Asks for permission the first time only; later calls share that answer. */
  requestPermissionOnce(): Promise<NotificationStatus>;
  /** Shows a notification; rejects with the shell's text when it could not be shown. */
  send(content: NotificationContent): Promise<void>;
  /** A finished answer or a permission request is shown only while the window is not focused;
   * an error is shown either way. False when nothing was shown. */
  sendWhenAway(enabled: boolean, content: NotificationContent, kind?: NotificationKind): Promise<boolean>;
}

const grantedText = (answer: unknown): NotificationStatus => (answer === "granted" ? "granted" : "denied");

export function createNotifications(port: NotificationPort): Notifications {
  let once: Promise<NotificationStatus> | null = null;

  const status = async (): Promise<NotificationStatus> => {
    if (!port.available) return "unavailable";
    try {
      if (port.macos) return grantedText(await port.command("response_notification_permission", { request: false }));
      return (await port.plugin("is_permission_granted")) === true ? "granted" : "denied";
    } catch {
      return "unavailable";
    }
  };

  const requestPermission = async (): Promise<NotificationStatus> => {
    if (!port.available) return "unavailable";
    try {
      if (port.macos) return grantedText(await port.command("response_notification_permission", { request: true }));
      if ((await port.plugin("is_permission_granted")) === true) return "granted";
      return grantedText(await port.plugin("request_permission"));
    } catch {
      return "unavailable";
    }
  };

  const send = async (content: NotificationContent): Promise<void> => {
    if (!port.available) throw new Error("Уведомления недоступны");
    if (port.macos) {
      await port.command("send_response_notification", {
        title: content.title,
        body: content.body ?? "",
        id: port.newId(),
      });
      return;
    }
    const options: Record<string, unknown> = { title: content.title, sound: NOTIFICATION_SOUND };
    if (content.body) options.body = content.body;
    await port.plugin("notify", { options });
  };

  return {
    status,
    requestPermission,
    requestPermissionOnce() {
      once ??= requestPermission();
      return once;
    },
    send,
    async sendWhenAway(enabled, content, kind = "answer") {
      if (!enabled || !port.available) return false;
      if (kind !== "error" && (await port.focused())) return false;
      try {
        await send(content);
        return true;
      } catch {
        return false;
      }
    },
  };
}
