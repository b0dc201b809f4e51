export interface DeploymentProfile {
  edition: "standard" | "onprem";
  user?: { id: string; [key: string]: unknown };
  modelsDir?: string;
  plugins?: Array<{ id: string; [key: string]: unknown }>;
}

let profile: DeploymentProfile = { edition: "standard" };

export function validateProfile(value: unknown): DeploymentProfile {
  if (!value || typeof value !== "object") throw new Error("Некорректный профиль поставки");
  const v = value as Record<string, unknown>;
  if (v.edition !== "standard" && v.edition !== "onprem") throw new Error("Некорректный профиль поставки");
  return v as unknown as DeploymentProfile;
}

export function setDeploymentProfile(value: DeploymentProfile): void {
  profile = value;
}

export const deploymentProfile = (): DeploymentProfile => profile;
export const isLocalOnlyEdition = (): boolean => profile.edition === "onprem";

/** The local user of the local-only edition; creating the context fails without one. */
export function localProfileUser(): { id: string; [key: string]: unknown } {
  const user = profile.user;
  if (!user || typeof user.id !== "string" || !user.id) throw new Error("Локальный профиль не подготовлен");
  return user;
}

/** The About and design-editor windows, chosen by the query string. */
export function windowMode(search: string): { kind: "about" } | { kind: "design"; url: string } | { kind: "main" } {
  const params = new URLSearchParams(search);
  if (params.has("about")) return { kind: "about" };
  const raw = params.get("designEditor");
  if (raw) {
    try {
      const url = new URL(raw);
      if (url.hostname === "127.0.0.1" || url.hostname === "localhost") return { kind: "design", url: url.href };
    } catch {
      // not a URL: the main application
    }
  }
  return { kind: "main" };
}
