// What #bridge-msg shows: the page's own texts, the core's (translated by exact match) and failures, and when a
// failure the user has seen gives way to what the core says next.
import { t, translateBackendMessage } from "./i18n/index.js";
import { BACKEND_MSG_KEYS } from "./i18n/locales.js";
import { $ } from "./dom.js";
import { SessionRefused, Unreachable } from "./transport.js";

// The core's own prompts for a key: stale once a key is saved.
const PASTE_KEY_TEXT_KEYS = new Set(["core.paste_key_then_save", "core.paste_key_from_dashboard", "core.paste_key"]);

// Kept as its source so that a language switch can render it again: { key } a page text, { core } a core text
// (translated by exact match), { raw } a text shown as it is, { refused } the service's own reason for turning the
// bridge down, shown after the page's lead-in.
let message = { raw: "" };
// A failure of the user's last action stays until the next action or until the core's text changes; a notice
// about the settings file stays until the next action.
let messageHeld = false;
let messageSticky = false;
// A start the service refuses fails with the refusal's own text; the status then tells the same in full, and
// the page shows it in its own form, even if a poll saw the refusal before the start's answer came back.
let heldStartFailure = false;
let lastCoreMessage = null;

export function isPasteKeyMessage(text) {
  return Object.hasOwn(BACKEND_MSG_KEYS, text) && PASTE_KEY_TEXT_KEYS.has(BACKEND_MSG_KEYS[text]);
}

// A failure of the page itself, named by the key of its text so that it reads in the page's language.
export class LocalError extends Error {
  constructor(key) {
    super(key);
    this.key = key;
  }
}

// What #bridge-msg shows for a failure: the page's own in the page's language, the core's (a command's error
// text, or whatever else was thrown) as it came, or with its leading "Error: " dropped where asked.
export function failureText(error, { dropErrorPrefix = false } = {}) {
  if (error instanceof Unreachable) return { key: "status.unreachable" };
  if (error instanceof SessionRefused) return { key: "msg.sessionToken" };
  if (error instanceof LocalError) return { key: error.key };
  const text = typeof error === "string" ? error : String(error?.message ?? error);
  return { core: dropErrorPrefix ? text.replace(/^Error: /, "") : text };
}

// The core's text as a status shows it. A refusal carries the service's reason behind the core's "Error: ",
// which the page's own lead-in replaces.
export function coreMessage(status) {
  const text = status?.bridge_message ?? "";
  if (status?.phase === "refused" && text !== "") return { refused: text.replace(/^Error: /, "") };
  return { core: text };
}

// The text of a message kept by its source, in the page's language now.
export function messageText(shown) {
  if (shown.key) return t(shown.key);
  if (shown.core !== undefined) return translateBackendMessage(shown.core);
  return shown.raw ?? "";
}

// The service's reason is outside text in any language, with any markup or direction marks in it: it goes in as
// text only, isolated so that it cannot reorder the lead-in, and marked as of no known language.
function refusalNodes(reason) {
  const lead = document.createElement("span");
  lead.className = "msg-lead";
  lead.textContent = t("status.refusedLead");
  const detail = document.createElement("bdi");
  detail.className = "msg-detail";
  detail.lang = "";
  detail.textContent = reason;
  return [lead, " ", detail];
}

// bridge-msg is a live region: it is written only when its text changes, or a screen reader repeats it.
export function renderMessage() {
  const element = $("bridge-msg");
  if (message.refused !== undefined) {
    const nodes = refusalNodes(message.refused);
    const text = nodes.map((n) => (typeof n === "string" ? n : n.textContent)).join("");
    const drawn = element.firstElementChild?.classList.contains("msg-lead");
    if (!drawn || element.textContent !== text) element.replaceChildren(...nodes);
    return;
  }
  const text = messageText(message);
  if (element.textContent !== text || element.firstElementChild) element.textContent = text;
}

export function showMessage(shown, { hold = false, sticky = false, fromStart = false } = {}) {
  message = shown;
  messageHeld = hold || sticky;
  messageSticky = sticky;
  heldStartFailure = hold && fromStart;
  renderMessage();
}

// What is on show, to tell later whether something else has replaced it.
export const shownMessage = () => message;

export function showFailure(error, { fromStart = false, ...options } = {}) {
  showMessage(failureText(error, options), { hold: true, fromStart });
}

// The user acts again: a failure they have seen may now give way to the core's text.
export function userActs() {
  messageHeld = false;
  messageSticky = false;
}

// A status read: the core's text is shown unless a failure or notice still holds, or it is a prompt for a key that
// is saved by now. After an action whose failure is on show, `settle` takes the core's text as it now stands as
// already seen: the failure then gives way only to something the core says after it.
export function followCore(status, { settle = false, hasSavedKey = false } = {}) {
  const coreText = status.bridge_message ?? "";
  if (settle && messageHeld) lastCoreMessage = coreText;
  if ((coreText !== lastCoreMessage && !messageSticky) || (heldStartFailure && status.phase === "refused"))
    messageHeld = false;
  lastCoreMessage = coreText;
  if (!messageHeld && coreText !== "" && !(hasSavedKey && isPasteKeyMessage(coreText))) showMessage(coreMessage(status));
}

// The program stopped answering: whatever it says when it is back is new.
export function forgetCore() {
  lastCoreMessage = null;
}
