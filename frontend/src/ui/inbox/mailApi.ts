// The mail requests of the Inbox, the mail settings and the rail: the account and, for the
// maker's broker, the current sign-in token go with each action.
import { useMemo } from "react";
import { member } from "../../bridge/bridge";
import { useAuth } from "../../context/AppContext";

export type MailAsk = (action: string, fields?: Record<string, unknown>) => Promise<unknown>;

export const MAIL_CHANGED = "velquin-mail-changed";

export function mailAsk(account: string | null, token: () => Promise<string | null>): MailAsk | null {
  const request = member("requestMail");
  if (!request || !account) return null;
  return async (action, fields = {}) => {
    const accessToken = await token().catch(() => null);
    return request({ ...fields, account, action, ...(accessToken ? { accessToken } : {}) });
  };
}

export function cancelMailConnect(account: string | null): void {
  if (account) void Promise.resolve(member("cancelMailConnect")?.(account)).catch(() => undefined);
}

export const announceMailChange = () => window.dispatchEvent(new Event(MAIL_CHANGED));

/** The mail requests of the signed-in account, with a sign-in token fresh enough for the broker. */
export function useMailAsk(): MailAsk | null {
  const { accountKey, user, ensureFreshAuthSession } = useAuth();
  return useMemo(
    () =>
      mailAsk(accountKey, async () => {
        if (!user) return null;
        const token = (await ensureFreshAuthSession())?.token;
        const text = token?.access_token ?? token?.accessToken;
        return typeof text === "string" && text ? text : null;
      }),
    [accountKey, user, ensureFreshAuthSession],
  );
}
