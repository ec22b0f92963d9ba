// Defaults for running the page from the source tree; a build serves its own values under this path.
export const SERVICE_HOST = "bridge.tolvane.app";
export const APP_VERSION = "0.1.0";
