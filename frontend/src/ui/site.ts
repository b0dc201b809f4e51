export const SITE_ORIGIN = "https://velquin.app";
export const APP_VERSION = "0.0.16";
export const BUILD_ID: string = import.meta.env.VITE_BUILD_ID ?? "dev";
export const BUILD_TIME: string = import.meta.env.VITE_BUILD_TIME ?? "";
