import { useAuth } from "../context/AppContext";
import type { CloudAuth } from "../records/recordSync";

/** The signed-in session's token, fresh, or null when nobody is signed in. */
export function useCloudAuth(): () => Promise<CloudAuth | null> {
  const app = useAuth();
  return async () => {
    if (!app.user || !app.authSession) return null;
    const session = await app.ensureFreshAuthSession();
    const token = session?.token;
    if (!token) return null;
    return { token, provider: typeof session?.provider === "string" ? session.provider : undefined };
  };
}
