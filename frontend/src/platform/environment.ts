// Facts about the device the page runs on, read from the browser.

export type PlatformId = "macos" | "windows" | "linux" | "unknown";

const MOBILE = /android|iphone|ipad|ipod/i;

export function classifyPlatform(candidates: Array<string | undefined | null>): PlatformId {
  for (const raw of candidates) {
    const value = (raw ?? "").trim();
    if (!value || MOBILE.test(value)) continue;
    const lower = value.toLowerCase();
    if (lower.includes("mac") || lower.includes("darwin")) return "macos";
    if (lower.includes("windows") || lower.startsWith("win")) return "windows";
    if (lower.includes("linux") || lower.includes("x11")) return "linux";
  }
  return "unknown";
}

export function detectPlatform(): PlatformId {
  const nav = navigator as Navigator & { userAgentData?: { platform?: string } };
  const ua = nav.userAgent ?? "";
  if (MOBILE.test(ua)) return "unknown";
  return classifyPlatform([nav.userAgentData?.platform, nav.platform, ua]);
}

export function platformName(id: PlatformId): string | null {
  return id === "macos" ? "macOS" : id === "windows" ? "Windows" : id === "linux" ? "Linux" : null;
}

export function prefersReducedMotion(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
}
