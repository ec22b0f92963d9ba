// The bridge key field and its Save button. Three states: empty and editable (no key saved), masked and read-only
// (a key is saved), and editing (opened over a saved key, until a key is saved or the field is left empty). Off,
// with neither key nor prompt, while the program refuses this tab's session. A key turned down is said under it.
import { t } from "./i18n/index.js";
import {
  LocalError,
  coreMessage,
  failureText,
  messageText,
  showFailure,
  showMessage,
  shownMessage,
  userActs,
} from "./bridge_message.js";
import { $, setKeyedText } from "./dom.js";
import { renderRelayPorts } from "./printer_list.js";
import { SessionRefused, Unreachable, invoke } from "./transport.js";

const KEY_SAVED_CLEAR_MS = 2000;

let keyEditing = false;
let hasSavedKey = false;
let lastKeyView = null;
let configLoaded = false;
let keyError = null; // why the typed key was not saved, as failureText gives it; shown beside the field

export const keySaved = () => hasSavedKey;
export const keyViewLoaded = () => configLoaded;

export function isMaskedDisplay(value) {
  return value !== "" && value.endsWith("…");
}

// A new key reaches a running tunnel only through a new start: after a save, the page rebuilds the tunnel when one
// ran, or when one could now start (printers selected and a key saved).
export function needsRebuild(before, keyIsSaved) {
  return Boolean(before.bridge_running || (before.selected_count > 0 && keyIsSaved));
}

// A key the page or the core turned down. Said beside the field (see showKeyError); the caller says nothing more.
export class KeyRefused extends Error {
  constructor() {
    super("key refused");
  }
}

// What a failed save says beside the key field, or null when the failure is not the key's: a program that does not
// answer or refuses the session is said where every command's failure is.
export function keyFailure(error) {
  if (error instanceof Unreachable || error instanceof SessionRefused) return null;
  return failureText(error);
}

// The field's error: in its own line under the field (a live region), tied to the field for screen readers, the
// field marked invalid. null takes it away.
function showKeyError(shown) {
  keyError = shown;
  renderKeyError();
}

export function renderKeyError() {
  const line = $("key-error");
  const text = keyError ? messageText(keyError) : "";
  if (line.textContent !== text) line.textContent = text;
  if (keyError) $("cfg-token").setAttribute("aria-invalid", "true");
  else $("cfg-token").removeAttribute("aria-invalid");
}

// The program refuses this tab's session: the field and Save are off, and the field says why rather than looking
// like a field with no key saved. When a session is back, the key view is read again and shown.
export function showSessionEnded(ended) {
  const field = $("cfg-token");
  const status = $("key-status");
  field.disabled = ended;
  $("btn-save").disabled = ended;
  if (!ended) {
    if (lastKeyView) applyKeyField(lastKeyView);
    return;
  }
  configLoaded = false;
  keyEditing = false;
  showKeyError(null);
  field.readOnly = true;
  field.type = "text";
  field.classList.remove("masked");
  field.value = "";
  field.dataset.i18nPlaceholder = "key.sessionEnded";
  field.placeholder = t("key.sessionEnded");
  delete status.dataset.i18n;
  status.textContent = "";
}

function applyKeyField(view) {
  const field = $("cfg-token");
  const status = $("key-status");
  lastKeyView = view;
  hasSavedKey = Boolean(view?.has_bridge_token);
  if (keyEditing || field.disabled) return;
  field.dataset.i18nPlaceholder = "key.placeholder";
  field.placeholder = t("key.placeholder");
  if (hasSavedKey) {
    field.readOnly = true;
    field.type = "text";
    field.classList.add("masked");
    field.value = view.bridge_token_display ?? "";
    setKeyedText(status, "key.saved");
  } else {
    field.readOnly = false;
    field.type = "password";
    field.classList.remove("masked");
    field.value = "";
    delete status.dataset.i18n;
    status.textContent = "";
  }
}

export async function loadConfig() {
  const view = await invoke("get_config");
  configLoaded = true;
  applyKeyField(view);
  // Given once by the core: its settings file could not be read and was set aside.
  if (view?.notice) showMessage({ core: view.notice }, { sticky: true });
  return view;
}

// Editing a saved key begins with typing or a click in the field, never with focus alone: tabbing through the
// page must not wipe the masked key.
function openKeyField() {
  const field = $("cfg-token");
  if (!field.readOnly || field.disabled) return;
  keyEditing = true;
  field.readOnly = false;
  field.classList.remove("masked");
  field.type = "password";
  field.value = "";
  field.dataset.i18nPlaceholder = "key.placeholderNew";
  field.placeholder = t("key.placeholderNew");
  const status = $("key-status");
  delete status.dataset.i18n;
  status.textContent = "";
}

// Leaving the opened field without a new key in it puts the saved key's masked view back.
function leaveKeyField() {
  if (!keyEditing || $("cfg-token").value.trim() !== "") return;
  keyEditing = false;
  applyKeyField(lastKeyView);
}

export const opensKeyField = (event) =>
  !event.ctrlKey && !event.metaKey && !event.altKey &&
  (event.key.length === 1 || event.key === "Backspace" || event.key === "Delete");

// Saves a typed key; true when it did. With nothing typed the saved key stays, and nothing is said to be saved.
// A key turned down is said beside the field and fails with KeyRefused.
export async function persistKey() {
  const value = $("cfg-token").value.trim();
  if (value === "" || isMaskedDisplay(value)) {
    if (hasSavedKey) return false;
    showKeyError(failureText(new LocalError("msg.pasteFirst")));
    throw new KeyRefused();
  }
  try {
    await invoke("save_config", { bridgeToken: value });
  } catch (error) {
    const shown = keyFailure(error);
    if (!shown) throw error;
    showKeyError(shown);
    throw new KeyRefused();
  }
  showKeyError(null);
  keyEditing = false;
  hasSavedKey = true;
  await loadConfig();
  return true;
}

async function saveConfig(refreshStatus) {
  userActs();
  let before;
  let saved;
  try {
    before = await invoke("get_status");
    saved = await persistKey();
  } catch (error) {
    if (!(error instanceof KeyRefused)) showFailure(error);
    return;
  }
  if (!saved) {
    // An opened field left empty: the saved key's masked view comes back.
    keyEditing = false;
    applyKeyField(lastKeyView);
    return;
  }
  showMessage({ key: "msg.keySaved" });
  if (needsRebuild(before, hasSavedKey)) {
    showMessage({ key: "msg.keySavedReconnect" });
    // start_bridge ends the running loop itself before it starts one with the new key.
    try {
      const status = await invoke("start_bridge");
      renderRelayPorts(status?.phase === "online" ? status.relay_ports : []);
      showMessage(status?.bridge_message ? coreMessage(status) : { key: "msg.tunnelReconnected" });
    } catch (error) {
      showFailure(error, { dropErrorPrefix: true, fromStart: true });
    }
    await refreshStatus({ settle: true });
    return;
  }
  const shown = shownMessage();
  setTimeout(() => {
    if (shownMessage() === shown) showMessage({ raw: "" });
  }, KEY_SAVED_CLEAR_MS);
}

// `refreshStatus` reads the core's status anew after a save that rebuilt the tunnel.
export function attachKeyField({ refreshStatus }) {
  const save = () => saveConfig(refreshStatus);
  $("btn-save").addEventListener("click", save);
  const field = $("cfg-token");
  field.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      save();
    }
  });
  field.addEventListener("pointerdown", openKeyField);
  field.addEventListener("keydown", (event) => {
    if (field.readOnly && opensKeyField(event)) openKeyField();
  });
  field.addEventListener("paste", (event) => {
    if (!field.readOnly) return;
    event.preventDefault();
    openKeyField();
    field.value = event.clipboardData?.getData("text") ?? "";
  });
  field.addEventListener("blur", leaveKeyField);
  // A key being typed again is no longer the key that was turned down.
  field.addEventListener("input", () => showKeyError(null));
}
