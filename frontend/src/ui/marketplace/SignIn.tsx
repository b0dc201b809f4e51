// A remote server that answered that it needs a sign-in: the core runs the sign-in in the user's
// browser and keeps the tokens itself; the card only starts or cancels it, then connects again.
import { useState } from "react";
import { member } from "../../bridge/bridge";
import type { ConnectionStatus } from "../../tools/plugins/pluginConnections";
import { needsSignIn as connectionNeedsSignIn, SIGN_IN_NEEDED } from "../../tools/plugins/oauthSignIn";
import { ActionLine, useAction } from "./shared";

// the connection's state or, before one exists, the card's last error
export function needsSignIn(status: ConnectionStatus | undefined, lastError: string | null): boolean {
  return connectionNeedsSignIn(status) || !!lastError?.includes(SIGN_IN_NEEDED);
}

export function SignIn({ url, connect }: { url: string; connect: () => Promise<string | void> }) {
  const [waiting, setWaiting] = useState(false);
  const action = useAction();
  const start = member("mcpOAuthSignIn");
  const cancel = member("mcpOAuthCancel");
  if (!start) return null;
  const signIn = () =>
    action.run("Ждём вход в браузере…", async () => {
      setWaiting(true);
      try {
        await start(url);
      } finally {
        setWaiting(false);
      }
      return connect();
    });
  return (
    <div className="market-signin" data-testid="server-sign-in">
      <div className="muted market-small">Нужно войти в сервис</div>
      <div className="market-buttons">
        {waiting ? (
          <button className="btn small" onClick={() => void cancel?.(url)}>
            Отмена
          </button>
        ) : (
          <button className="btn primary small" disabled={!!action.busy} onClick={() => void signIn()}>
            Войти
          </button>
        )}
      </div>
      <ActionLine action={action} />
    </div>
  );
}
