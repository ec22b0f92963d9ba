// Language of the page: chosen once at load, changed by the user, texts looked up with an English fallback,
// and the application's English status texts translated by exact match. Importable outside a browser:
// storage, document and navigator are touched only inside the operations, and only when present.
import { BACKEND_MSG_KEYS, LOCALES, MESSAGES } from "./locales.js";

export { LOCALES };

export const STORAGE_KEY = "tolvane-bridge-locale";

let currentLocale = "en";
const listeners = new Set();

export function normalizeLocale(raw) {
  if (raw === undefined || raw === null || raw === "") return "en";
  const lower = String(raw).toLowerCase();
  if (Object.hasOwn(MESSAGES, lower)) return lower;
  const base = lower.split("-")[0];
  if (base === "ua") return "uk";
  return Object.hasOwn(MESSAGES, base) ? base : "en";
}

export function getLocale() {
  return currentLocale;
}

export function getLocaleMeta() {
  return LOCALES.find((l) => l.id === currentLocale) ?? LOCALES[0];
}

export function t(key, fallback = key) {
  const table = MESSAGES[currentLocale];
  if (table && Object.hasOwn(table, key)) return table[key];
  if (Object.hasOwn(MESSAGES.en, key)) return MESSAGES.en[key];
  return fallback;
}

// A text with a count in it, in the plural form the language needs ("1 stream", "2 streams"): the key's .one,
// .few, .many or .other form, whichever the language's rules pick, else .other.
export function tn(key, n) {
  const form = new Intl.PluralRules(currentLocale).select(n);
  return t(`${key}.${form}`, t(`${key}.other`)).replaceAll("{n}", String(n));
}

export function translateBackendMessage(text) {
  if (text === undefined || text === null || text === "") return "";
  const key = Object.hasOwn(BACKEND_MSG_KEYS, text) ? BACKEND_MSG_KEYS[text] : undefined;
  return key ? t(key) : text;
}

export function onLocaleChange(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// A blocked or missing storage (private mode, node) must not stop the page: the choice then lives only here.
function readStored() {
  try {
    return globalThis.localStorage?.getItem(STORAGE_KEY) ?? null;
  } catch {
    return null;
  }
}

function store(locale) {
  try {
    globalThis.localStorage?.setItem(STORAGE_KEY, locale);
  } catch {
    /* kept in memory only */
  }
}

function markDocument(locale) {
  const root = globalThis.document?.documentElement;
  if (root) root.lang = locale;
}

export function initLocale(savedLocale) {
  let chosen;
  if (savedLocale !== undefined && savedLocale !== null && savedLocale !== "") {
    chosen = normalizeLocale(savedLocale);
  } else {
    const stored = readStored();
    chosen = stored !== null ? normalizeLocale(stored) : normalizeLocale(globalThis.navigator?.language);
  }
  currentLocale = chosen;
  store(chosen);
  markDocument(chosen);
  return chosen;
}

export function setLocale(raw) {
  const next = normalizeLocale(raw);
  if (next === currentLocale) return next;
  currentLocale = next;
  store(next);
  markDocument(next);
  for (const listener of [...listeners]) listener(next);
  return next;
}
