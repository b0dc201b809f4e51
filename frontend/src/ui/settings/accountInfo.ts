// What the account and billing sections read out of the account service's answers: the spaces
// the profile carries, the plan and balance when the service reports them, the sign-in events.
const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
const text = (o: Record<string, unknown>, keys: string[]): string | null => {
  for (const k of keys) {
    const v = o[k];
    if (typeof v === "string" && v.trim()) return v.trim();
    if (typeof v === "number" && Number.isFinite(v)) return String(v);
  }
  return null;
};

export interface AccountSpace {
  id: string;
  name: string;
  kind: string | null;
}

// The spaces sit under `account` when the account profile was read, else on the raw profile itself.
export function accountSpaces(rawProfile: unknown): AccountSpace[] {
  if (!isObj(rawProfile)) return [];
  const holder = isObj(rawProfile.account) && "spaces" in rawProfile.account ? rawProfile.account : rawProfile;
  const list = Array.isArray(holder.spaces) ? holder.spaces : [];
  return list.filter(isObj).flatMap((s) => {
    const id = text(s, ["slug", "id", "key"]);
    const name = text(s, ["name", "title", "slug"]);
    return id && name ? [{ id, name, kind: text(s, ["type", "kind", "role"]) }] : [];
  });
}

export interface BillingFacts {
  plan: string | null;
  credits: string | null;
  renews: string | null;
}

const BILLING_HOLDERS = ["billing", "subscription", "plan"];

// The account service's profile may carry the plan and balance; nothing is guessed when it does not.
export function billingFacts(rawProfile: unknown): BillingFacts {
  const candidates: Record<string, unknown>[] = [];
  const add = (v: unknown) => {
    if (!isObj(v)) return;
    candidates.push(v);
    for (const k of BILLING_HOLDERS) if (isObj(v[k])) candidates.push(v[k] as Record<string, unknown>);
  };
  if (isObj(rawProfile)) {
    add(rawProfile.account);
    add(rawProfile.userinfo);
    add(rawProfile);
  }
  const first = (keys: string[]) => candidates.map((c) => text(c, keys)).find((v) => v !== null) ?? null;
  return {
    plan: first(["plan", "plan_name", "planName", "tariff"]),
    credits: first(["credits", "balance", "credit_balance", "creditBalance"]),
    renews: first(["renews_at", "renewsAt", "current_period_end", "currentPeriodEnd"]),
  };
}

export interface SecurityEvent {
  id: string;
  what: string;
  when: string | null;
  where: string | null;
  sessionId: string | null;
  current: boolean;
}

export function securityEvents(answer: unknown): SecurityEvent[] {
  const list = isObj(answer) ? (Array.isArray(answer.events) ? answer.events : Array.isArray(answer.items) ? answer.items : []) : Array.isArray(answer) ? answer : [];
  return list.filter(isObj).map((e, i) => ({
    id: text(e, ["id"]) ?? String(i),
    what: text(e, ["event", "type", "action", "title"]) ?? "Вход",
    when: text(e, ["created_at", "createdAt", "time", "at"]),
    where: [text(e, ["device", "user_agent", "userAgent", "client"]), text(e, ["ip", "location"])].filter(Boolean).join(" · ") || null,
    sessionId: text(e, ["session_id", "sessionId"]),
    current: e.current === true,
  }));
}
