// The one VERSION file at the top of the tree, which the core's build reads too.
import versionFile from "../../../VERSION?raw";

export const SITE_ORIGIN = "https://velquin.app";
export const APP_VERSION: string = versionFile.trim();
export const BUILD_ID: string = import.meta.env.VITE_BUILD_ID ?? "dev";
export const BUILD_TIME: string = import.meta.env.VITE_BUILD_TIME ?? "";
