// The page's language modules as node loads them. Their table of the core's status texts (ui/status_texts.js) is
// not kept in the repository: the build makes it from the core's header, and this module makes it the same way,
// with the same script, before it loads them.
import { execFileSync } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
execFileSync("cmake", [`-DOUTPUT=${path.join(ROOT, "ui/status_texts.js")}`, "-P", path.join(ROOT, "cmake/status_texts.cmake")], {
  stdio: "inherit",
});

export const { BACKEND_MSG_KEYS, KEY_PREFIX, LOCALES, MESSAGES } = await import("../../ui/i18n/locales.js");
export const {
  getLocale,
  getLocaleMeta,
  initLocale,
  normalizeLocale,
  onLocaleChange,
  setLocale,
  t,
  translateBackendMessage,
} = await import("../../ui/i18n/index.js");
