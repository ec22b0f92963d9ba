// The control page: status, printers, start/stop, key, language, updates. It reaches the application only
// through named commands (transport.js).
import {
  LOCALES,
  getLocale,
  getLocaleMeta,
  initLocale,
  onLocaleChange,
  setLocale,
  t,
  tn,
  translateBackendMessage,
} from "./i18n/index.js";
import { BACKEND_MSG_KEYS } from "./i18n/locales.js";
import { SERVICE_HOST } from "./build-info.js";
import { initDiagnostics } from "./diagnostics.js";
import { fill, healthLine, notReachable } from "./printer_health.js";
import { statusView } from "./status_view.js";
import { SessionRefused, Unreachable, inWindow, invoke } from "./transport.js";

const STATUS_POLL_MS = 3000;
const UPDATE_POLL_MS = 21_600_000;
const KEY_SAVED_CLEAR_MS = 2000;
// The core's own prompts for a key: stale once a key is saved.
const PASTE_KEY_TEXT_KEYS = new Set(["core.paste_key_then_save", "core.paste_key_from_dashboard", "core.paste_key"]);

let printers = [];
let keyEditing = false;
let hasSavedKey = false;
let pendingUpdateUrl = null;
let openMenu = null;

let lastStatus = null; // the last status read, or null while the program does not answer
let configLoaded = false;
let lastKeyView = null;
let scanInFlight = false;
let printerEdits = 0; // counts selection changes, so that an older printer list never overwrites a newer tick
let relayPorts = [];
let printerHealth = []; // each registered printer's link while a bridge loop runs, as get_printer_health answers
let printersRevision; // of the list shown, as the core numbered it
// What #bridge-msg shows, kept as its source so that a language switch can render it again: { key } a page
// text, { core } a core text (translated by exact match), { raw } a text shown as it is, { refused } the
// service's own reason for turning the bridge down, shown after the page's lead-in.
let message = { raw: "" };
// A failure of the user's last action stays until the next action or until the core's text changes; a notice
// about the settings file stays until the next action.
let messageHeld = false;
let messageSticky = false;
// A start the service refuses fails with the refusal's own text; the status then tells the same in full, and
// the page shows it in its own form, even if a poll saw the refusal before the start's answer came back.
let heldStartFailure = false;
let lastCoreMessage = null;

const $ = (id) => document.getElementById(id);

// ---- texts

export function escapeHtml(value) {
  return String(value)
    .replaceAll("&", "&amp;")
    .replaceAll("<", "&lt;")
    .replaceAll(">", "&gt;")
    .replaceAll('"', "&quot;");
}

function isMaskedDisplay(value) {
  return value !== "" && value.endsWith("…");
}

function isPasteKeyMessage(text) {
  return Object.hasOwn(BACKEND_MSG_KEYS, text) && PASTE_KEY_TEXT_KEYS.has(BACKEND_MSG_KEYS[text]);
}

// A failure of the page itself, named by the key of its text so that it reads in the page's language.
class LocalError extends Error {
  constructor(key) {
    super(key);
    this.key = key;
  }
}

// What #bridge-msg shows for a failure: the page's own in the page's language, the core's (a command's error
// text, or whatever else was thrown) as it came, or with its leading "Error: " dropped where asked.
function failureText(error, { dropErrorPrefix = false } = {}) {
  if (error instanceof Unreachable) return { key: "status.unreachable" };
  if (error instanceof SessionRefused) return { key: "msg.sessionToken" };
  if (error instanceof LocalError) return { key: error.key };
  const text = typeof error === "string" ? error : String(error?.message ?? error);
  return { core: dropErrorPrefix ? text.replace(/^Error: /, "") : text };
}

// The core's text as a status shows it. A refusal carries the service's reason behind the core's "Error: ",
// which the page's own lead-in replaces.
function coreMessage(status) {
  const text = status?.bridge_message ?? "";
  if (status?.phase === "refused" && text !== "") return { refused: text.replace(/^Error: /, "") };
  return { core: text };
}

function messageText(shown) {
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
function renderMessage() {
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

function showMessage(shown, { hold = false, sticky = false, fromStart = false } = {}) {
  message = shown;
  messageHeld = hold || sticky;
  messageSticky = sticky;
  heldStartFailure = hold && fromStart;
  renderMessage();
}

function showFailure(error, { fromStart = false, ...options } = {}) {
  showMessage(failureText(error, options), { hold: true, fromStart });
}

// The user acts again: a failure they have seen may now give way to the core's text.
function userActs() {
  messageHeld = false;
  messageSticky = false;
}

// Elements whose text follows a key keep it in data-i18n, so a language switch re-labels them too.
function setKeyedText(element, key) {
  element.dataset.i18n = key;
  const text = t(key);
  // The status is a live region: rewriting the same text on every poll would have it read out again.
  if (element.textContent !== text) element.textContent = text;
}

// ---- language and menus

function applyStaticTranslations() {
  for (const el of document.querySelectorAll("[data-i18n]")) {
    const text = t(el.dataset.i18n);
    if (el.textContent !== text) el.textContent = text;
  }
  const host = `<strong>${escapeHtml(SERVICE_HOST)}</strong>`;
  for (const el of document.querySelectorAll("[data-i18n-html]")) {
    el.innerHTML = t(el.dataset.i18nHtml).replaceAll("{host}", host);
  }
  for (const el of document.querySelectorAll("[data-i18n-placeholder]")) el.placeholder = t(el.dataset.i18nPlaceholder);
  const meta = getLocaleMeta();
  $("lang-current-code").textContent = meta.code;
  $("lang-current-label").textContent = meta.label;
  $("lang-menu").setAttribute("aria-label", t("lang.title"));
  $("platform-label").textContent = t("platform.bridge");
  document.title = `${t("app.title")} Bridge`;
}

function renderLangMenu() {
  const menu = $("lang-menu");
  const current = getLocale();
  const options = LOCALES.map((locale) => {
    const active = locale.id === current;
    const option = document.createElement("button");
    option.type = "button";
    option.className = active ? "switcher-option active" : "switcher-option";
    option.dataset.locale = locale.id;
    option.setAttribute("role", "option");
    option.setAttribute("aria-selected", active ? "true" : "false");
    option.tabIndex = -1;
    option.lang = locale.id;
    for (const [cls, text] of [
      ["switcher-code", locale.code],
      ["switcher-name", locale.label],
      ["switcher-check", active ? "✓" : ""],
    ]) {
      const part = document.createElement("span");
      part.className = cls;
      part.textContent = text;
      option.append(part);
    }
    return option;
  });
  menu.replaceChildren(...options);
}

const menus = () => [
  { menu: $("platform-menu"), trigger: $("platform-trigger"), switcher: $("platform-switcher") },
  { menu: $("lang-menu"), trigger: $("lang-trigger"), switcher: $("lang-switcher") },
];

function closeMenus() {
  for (const { menu, trigger, switcher } of menus()) {
    menu.classList.add("hidden");
    switcher.classList.remove("is-open");
    trigger.setAttribute("aria-expanded", "false");
  }
  openMenu = null;
}

function toggleMenu(menu, trigger) {
  if (openMenu === menu) {
    closeMenus();
    return;
  }
  closeMenus();
  menu.classList.remove("hidden");
  menu.closest(".switcher").classList.add("is-open");
  trigger.setAttribute("aria-expanded", "true");
  openMenu = menu;
  menu.querySelector(".switcher-option.active")?.scrollIntoView({ block: "nearest" });
}

// A menu opened from the keyboard takes the focus to its current option; the arrows, Home and End move it.
function focusOption(menu, where) {
  const options = [...menu.querySelectorAll(".switcher-option")];
  const at = options.indexOf(document.activeElement);
  const current = options.findIndex((o) => o.classList.contains("active"));
  const next = {
    current: current,
    ArrowDown: Math.min(at + 1, options.length - 1),
    ArrowUp: Math.max(at - 1, 0),
    Home: 0,
    End: options.length - 1,
  }[where];
  options[next]?.focus();
}

// Closing a menu from the keyboard, or by choosing in it, gives the focus back to its button.
function closeMenusTo(trigger) {
  closeMenus();
  trigger.focus();
}

function menuKeys(menu, trigger) {
  trigger.addEventListener("keydown", (event) => {
    if (event.key !== "ArrowDown") return;
    event.preventDefault();
    if (openMenu !== menu) toggleMenu(menu, trigger);
    focusOption(menu, "current");
  });
  menu.addEventListener("keydown", (event) => {
    if (["ArrowDown", "ArrowUp", "Home", "End"].includes(event.key)) {
      event.preventDefault();
      focusOption(menu, event.key);
    } else if (event.key === "Tab") {
      event.preventDefault();
      closeMenusTo(trigger);
    }
  });
}

async function persistLocale(id) {
  setLocale(id);
  applyStaticTranslations();
  renderLangMenu();
  try {
    await invoke("set_locale", { locale: getLocale() });
  } catch {
    /* the choice still holds through the page's own storage */
  }
  await refreshStatus();
}

function setupSwitchers() {
  renderLangMenu();
  const langTrigger = $("lang-trigger");
  const platformTrigger = $("platform-trigger");
  // Enter and Space on a button arrive as a click without a pointer (detail 0): the menu opens on its current option.
  for (const [menu, trigger] of [[$("lang-menu"), langTrigger], [$("platform-menu"), platformTrigger]]) {
    trigger.addEventListener("click", (event) => {
      event.stopPropagation();
      toggleMenu(menu, trigger);
      if (openMenu === menu && event.detail === 0) focusOption(menu, "current");
    });
    menuKeys(menu, trigger);
  }
  $("lang-menu").addEventListener("click", (event) => {
    const option = event.target.closest(".switcher-option");
    if (!option) return;
    event.stopPropagation();
    // Before the options are drawn anew, so that the focus never falls to the page.
    closeMenusTo(langTrigger);
    persistLocale(option.dataset.locale);
  });
  $("platform-menu").addEventListener("click", async (event) => {
    const option = event.target.closest(".switcher-option");
    if (!option) return;
    event.stopPropagation();
    closeMenusTo(platformTrigger);
    if (option.dataset.platform !== "dashboard" || !inWindow()) return;
    userActs();
    try {
      await invoke("open_dashboard");
    } catch (error) {
      showFailure(error);
    }
  });
  document.addEventListener("click", closeMenus);
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || !openMenu) return;
    const trigger = openMenu === $("lang-menu") ? langTrigger : platformTrigger;
    closeMenusTo(trigger);
  });
}

// ---- key

function applyKeyField(view) {
  const field = $("cfg-token");
  const status = $("key-status");
  lastKeyView = view;
  hasSavedKey = Boolean(view?.has_bridge_token);
  if (keyEditing) return;
  field.dataset.i18nPlaceholder = "key.placeholder";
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
    field.placeholder = t("key.placeholder");
  }
}

async function loadConfig() {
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
  if (!field.readOnly) return;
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

const opensKeyField = (event) =>
  !event.ctrlKey && !event.metaKey && !event.altKey &&
  (event.key.length === 1 || event.key === "Backspace" || event.key === "Delete");

// Saves a typed key; true when it did. With nothing typed the saved key stays, and nothing is said to be saved.
async function persistKey() {
  const value = $("cfg-token").value.trim();
  if (value === "" || isMaskedDisplay(value)) {
    if (hasSavedKey) return false;
    throw new LocalError("msg.pasteFirst");
  }
  await invoke("save_config", { bridgeToken: value });
  keyEditing = false;
  hasSavedKey = true;
  await loadConfig();
  return true;
}

async function saveConfig() {
  userActs();
  let before;
  let saved;
  try {
    before = await invoke("get_status");
    saved = await persistKey();
  } catch (error) {
    showFailure(error);
    return;
  }
  if (!saved) {
    // An opened field left empty: the saved key's masked view comes back.
    keyEditing = false;
    applyKeyField(lastKeyView);
    return;
  }
  showMessage({ key: "msg.keySaved" });
  const rebuild = before.bridge_running || (before.selected_count > 0 && hasSavedKey);
  if (rebuild) {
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
  const shown = message;
  setTimeout(() => {
    if (message === shown) showMessage({ raw: "" });
  }, KEY_SAVED_CLEAR_MS);
}

// ---- status

// `note`: printers the running bridge cannot reach, said beside "Bridge active" so that the first glance is true.
function setStatus(mode, key, note = null) {
  $("status-pill").className = note ? `status-pill ${mode} noted` : `status-pill ${mode}`;
  const element = $("status-text");
  if (!note) {
    setKeyedText(element, key);
    return;
  }
  delete element.dataset.i18n;
  const text = `${t(key)} · ${fill(t("status.notReachable"), note)}`;
  if (element.textContent !== text) element.textContent = text;
}

function applyView(view) {
  setStatus(view.pill, view.textKey, view.pill === "online" ? notReachable(printerHealth) : null);
  $("btn-start").disabled = view.startDisabled;
  $("btn-stop").disabled = view.stopDisabled;
}

// The scan button shows a scan whoever runs it: this page, another window, or the start-up scan.
function renderScanButton() {
  const busy = scanInFlight || Boolean(lastStatus?.scanning);
  document.body.classList.toggle("scanning", busy);
  setKeyedText($("btn-scan"), busy ? "printers.scanning" : "printers.scan");
}

// Never throws: a failed poll is shown as an unreachable program, and the next poll that succeeds undoes it.
// After an action whose failure is on show, `settle` takes the core's text as it now stands as already seen: the
// failure then gives way only to something the core says after it (a saved key's own notice, or the core's copy of
// the same failure, would otherwise replace it at once).
async function refreshStatus({ settle = false } = {}) {
  let status;
  try {
    if (!configLoaded) await loadConfig();
    status = await invoke("get_status");
  } catch (error) {
    showUnreachable(error);
    return;
  }
  lastStatus = status;
  await refreshHealth(status);
  const view = statusView(status, { hasSavedKey });
  applyView(view);
  renderScanButton();
  renderRelayPorts(view.showPorts ? status.relay_ports : []);

  const coreText = status.bridge_message ?? "";
  if (settle && messageHeld) lastCoreMessage = coreText;
  if ((coreText !== lastCoreMessage && !messageSticky) || (heldStartFailure && status.phase === "refused"))
    messageHeld = false;
  lastCoreMessage = coreText;
  if (!messageHeld && coreText !== "" && !(hasSavedKey && isPasteKeyMessage(coreText))) showMessage(coreMessage(status));
  // A core that numbers no revisions gets its list read on every poll.
  if (status.printers_revision === undefined || status.printers_revision !== printersRevision) {
    await refreshPrinters(status.printers_revision);
  }
}

function showUnreachable(error) {
  lastStatus = null;
  // A program that answers again may be another run, whose revisions start over: its list is read afresh.
  printersRevision = undefined;
  lastCoreMessage = null;
  applyView(statusView(null));
  renderScanButton();
  renderRelayPorts([]);
  // The pill says the program does not answer; only a refused session has more to tell.
  showMessage(error instanceof Unreachable ? { raw: "" } : failureText(error));
}

// ---- printers and relay ports

function textSpan(className, text) {
  const span = document.createElement("span");
  span.className = className;
  span.textContent = text;
  return span;
}

// A printer added by its address has the core's English stand-ins for a name and a model: the page says them in
// its own language. Names and models the printers announce are theirs, shown as they came.
const addedByAddress = (printer) => String(printer.id ?? "").startsWith("manual-");

function printerName(printer) {
  const name = String(printer.name ?? "");
  if (addedByAddress(printer) && name === `Printer at ${printer.ip}`) return t("printer.at").replace("{address}", printer.ip);
  return name;
}

function printerModel(printer) {
  if (addedByAddress(printer) && printer.model === "Unknown") return t("printer.unknownModel");
  return printer.model || "Bambu";
}

function printerRow(printer) {
  const row = document.createElement("li");
  row.className = printer.selected ? "printer-item selected" : "printer-item";
  const box = document.createElement("input");
  box.type = "checkbox";
  box.className = "printer-check";
  box.checked = Boolean(printer.selected);
  const shownName = printerName(printer);
  box.setAttribute("aria-label", shownName);

  const meta = document.createElement("div");
  meta.className = "printer-meta";
  const name = textSpan("printer-name", shownName);
  name.title = shownName;
  const sub = document.createElement("span");
  sub.className = "printer-sub";
  sub.append(textSpan("mono", printer.ip ?? ""), ` · ${printerModel(printer)}`);
  if (printer.serial) sub.append(" · ", textSpan("mono", String(printer.serial).slice(0, 12)));
  meta.append(name, sub);
  row.append(box, meta);
  row.dataset.printerId = printer.id;
  drawRowHealth(row);
  return row;
}

// One listener for every row, drawn now or after a later scan. Space on the box arrives here as its click.
async function togglePrinter(event) {
  const row = event.target.closest(".printer-item");
  if (!row) return;
  const box = row.querySelector(".printer-check");
  // One flip per click, whether it lands on the box (already flipped by the browser) or on the text: between
  // clicks the box shows the choice last asked for.
  const next = event.target === box ? box.checked : !box.checked;
  userActs();
  box.checked = next;
  printerEdits += 1;
  const { printerId: id } = row.dataset;
  try {
    await invoke("toggle_printer", { id, selected: next });
  } catch (error) {
    showFailure(error);
    return;
  }
  const printer = printers.find((p) => p.id === id);
  if (printer) printer.selected = next;
  row.classList.toggle("selected", next);
  drawRowHealth(row);
  refreshStatus();
}

function renderPrinters() {
  const list = $("printer-list");
  list.replaceChildren();
  const empty = $("empty-hint");
  if (!printers.length) {
    empty.classList.remove("hidden");
    return;
  }
  empty.classList.add("hidden");
  list.append(...printers.map(printerRow));
  drawRelayPorts();
}

// The core's list may change without this page (start-up scan, another window): a poll reads it again whenever
// the core's revision of it has moved since the last list this page took.
async function refreshPrinters(revision) {
  const edits = printerEdits;
  let list;
  try {
    list = await invoke("get_printers");
  } catch {
    return;
  }
  // A tick or a scan answered meanwhile is newer than this list.
  if (edits !== printerEdits || scanInFlight || !Array.isArray(list)) return;
  printersRevision = revision;
  if (JSON.stringify(list) === JSON.stringify(printers)) return;
  printers = list;
  renderPrinters();
}

// Read on every poll while a bridge loop runs; nothing is shown while it is stopped. A failed read keeps what is shown.
async function refreshHealth(status) {
  let list = [];
  if (status.phase !== "stopped") {
    try {
      list = await invoke("get_printer_health");
    } catch {
      return;
    }
  }
  const next = Array.isArray(list) ? list : [];
  if (JSON.stringify(next) === JSON.stringify(printerHealth)) return;
  printerHealth = next;
  drawHealth();
}

const healthWords = {
  t,
  count: tn,
  time: (seconds) =>
    new Date(Number(seconds) * 1000).toLocaleTimeString(getLocale(), { hour: "2-digit", minute: "2-digit" }),
};

function drawHealth() {
  for (const row of $("printer-list").querySelectorAll(".printer-item")) drawRowHealth(row);
}

// A selected printer's row says how its link is, in words beside a coloured dot; other rows say nothing.
function drawRowHealth(row) {
  const entry = printerHealth.find((h) => h.id === row.dataset.printerId);
  let line = row.querySelector(".printer-health");
  if (!entry || !row.classList.contains("selected")) {
    line?.remove();
    return;
  }
  const { state, text } = healthLine(entry, healthWords);
  if (!line) {
    line = document.createElement("span");
    const dot = document.createElement("span");
    dot.className = "health-dot";
    dot.setAttribute("aria-hidden", "true");
    line.append(dot, textSpan("health-text", ""));
    row.querySelector(".printer-meta").append(line);
  }
  line.className = `printer-health ${state}`;
  const words = line.querySelector(".health-text");
  if (words.textContent !== text) {
    words.textContent = text;
    line.title = text;  // a reason cut short by the row's width is still there to read
  }
}

function renderRelayPorts(ports) {
  const next = Array.isArray(ports) ? ports : [];
  // Every poll passes here: an unchanged list leaves the document (and its layout) alone.
  if (JSON.stringify(next) === JSON.stringify(relayPorts)) return;
  relayPorts = next;
  drawRelayPorts();
}

function drawRelayPorts() {
  const box = $("relay-ports");
  if (relayPorts.length === 0) {
    box.replaceChildren();
    return;
  }
  box.replaceChildren(
    ...relayPorts.map((port) => {
      const line = document.createElement("div");
      line.className = "relay-line";
      // Named so that two printers can be told apart, their ids being alike up to their end: by name and address,
      // or by the address alone for a printer added by it (whose name only repeats it).
      const printer = printers.find((p) => p.id === port.id);
      const ip = String(printer?.ip ?? "");
      const label = !printer ? String(port.id ?? "") : addedByAddress(printer) ? ip : `${printerName(printer)} · ${ip}`;
      line.append(
        `${t("relay.mqtt")} :${port.relay_mqtt} · ${t("relay.camera")} :${port.relay_camera} `,
        textSpan("mono relay-id", `(${label})`),
      );
      return line;
    }),
  );
}

// ---- actions

// Start at login: the switch shows the session's entry as the program finds it; where the program cannot tell, and
// in a browser, the switch is not shown. A change the program refuses is undone and said.
async function loadAutostart() {
  if (!inWindow()) return;
  try {
    $("autostart").checked = (await invoke("get_autostart")) === true;
  } catch {
    return;
  }
  $("autostart-row").classList.remove("hidden");
}

async function setAutostart() {
  const toggle = $("autostart");
  userActs();
  toggle.disabled = true;
  try {
    await invoke("set_autostart", { enabled: toggle.checked });
  } catch (error) {
    toggle.checked = !toggle.checked;
    showFailure(error);
  } finally {
    toggle.disabled = false;
  }
}

// One scan at a time, however it is asked for (pointer, Enter, Space): the dimmed button ignores only the pointer.
async function scan() {
  if (scanInFlight || lastStatus?.scanning) return;
  userActs();
  scanInFlight = true;
  renderScanButton();
  applyView(statusView({ ...(lastStatus ?? { phase: "stopped" }), scanning: true }, { hasSavedKey }));
  try {
    // The core selects a sole printer itself: the list shows the selection it answers with.
    const found = await invoke("scan_printers");
    printerEdits += 1;
    printers = found;
    renderPrinters();
  } catch (error) {
    showFailure(error);
  } finally {
    scanInFlight = false;
    renderScanButton();
  }
  await refreshStatus();
}

async function startBridge() {
  userActs();
  setStatus("connecting", "status.starting");
  $("btn-start").disabled = true;
  try {
    await persistKey();
    const status = await invoke("start_bridge");
    renderRelayPorts(status?.phase === "online" ? status.relay_ports : []);
    showMessage(coreMessage(status));
  } catch (error) {
    showFailure(error, { fromStart: true });
  }
  await refreshStatus({ settle: true });
}

async function stopBridge() {
  userActs();
  try {
    await invoke("stop_bridge_cmd");
  } catch (error) {
    showFailure(error);
  }
  renderRelayPorts([]);
  await refreshStatus();
}

async function checkForUpdates() {
  let update;
  try {
    update = await invoke("check_update");
  } catch {
    return;
  }
  $("app-version").textContent = `v${update.current_version}`;
  if (!update.update_available) return;
  pendingUpdateUrl = downloadFor(update);
  // Where the button leads, as the browser will see it.
  $("update-banner-host").textContent = pendingUpdateUrl ? new URL(pendingUpdateUrl).host : "";
  $("update-banner-site").hidden = !pendingUpdateUrl;
  $("update-banner-get").hidden = Boolean(pendingUpdateUrl);
  let detail = `v${update.latest_version ?? ""}`;
  if (update.branch) detail += ` (${update.branch})`;
  if (update.notes) detail += ` — ${update.notes}`;
  // The banner is a live region: an unchanged check every few hours must not be read out again.
  if ($("update-banner-detail").textContent !== detail) $("update-banner-detail").textContent = detail;
  const button = $("btn-update");
  button.classList.toggle("hidden", !pendingUpdateUrl);
  if (pendingUpdateUrl && !inWindow()) button.href = pendingUpdateUrl;
  $("update-banner").classList.remove("hidden");
}

// The download for the platform the page runs for: the browser's machine, which in the window is this program's.
// Only an https address without a user name or password is offered (the core opens no other); where there is
// none, the banner sends the user to the service's site.
function downloadFor(update) {
  const platform = navigator.userAgentData?.platform || navigator.platform || "";
  const address = /^mac/i.test(platform) ? update.mac_url : /^win/i.test(platform) ? update.win_url : null;
  if (!URL.canParse(address ?? "")) return null;
  const url = new URL(address);
  return url.protocol === "https:" && url.host !== "" && url.username === "" && url.password === "" ? address : null;
}

function drawUpdateSite() {
  const [before, after] = t("update.getFrom").split("{site}");
  const link = outsideLink(`https://${SERVICE_HOST}`);
  link.textContent = SERVICE_HOST;
  $("update-banner-get").replaceChildren(before, link, after ?? "");
}

// An address the browser opens in a tab of its own, knowing nothing of this page.
function outsideLink(href) {
  const link = document.createElement("a");
  if (href) link.href = href;
  link.target = "_blank";
  link.rel = "noopener noreferrer";
  return link;
}

// The window speaks of the desktop session (start at login, the tray) and hands addresses to the system's opener
// through the core. A browser, maybe on another machine, does neither: the session would be the server's, and the
// page's ways out are ordinary links that the user's browser opens. A button becomes a link with its id, classes
// and texts.
function fitTheHost() {
  if (inWindow()) {
    $("footer-tray").hidden = false;
    return;
  }
  for (const [element, href] of [
    [document.querySelector('#platform-menu [data-platform="dashboard"]'), `https://${SERVICE_HOST}/dashboard`],
    [$("btn-update"), null],
  ]) {
    const link = outsideLink(href);
    for (const { name, value } of element.attributes) if (name !== "type") link.setAttribute(name, value);
    link.append(...element.childNodes);
    element.replaceWith(link);
  }
}

// ---- start-up

function attachHandlers() {
  $("autostart").addEventListener("change", setAutostart);
  $("btn-scan").addEventListener("click", scan);
  $("printer-list").addEventListener("click", togglePrinter);
  $("btn-start").addEventListener("click", startBridge);
  $("btn-stop").addEventListener("click", stopBridge);
  $("btn-save").addEventListener("click", saveConfig);
  const field = $("cfg-token");
  field.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      saveConfig();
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
  $("btn-update").addEventListener("click", async () => {
    if (!pendingUpdateUrl || !inWindow()) return;
    try {
      await invoke("open_update_url", { url: pendingUpdateUrl });
    } catch (error) {
      showFailure(error);
    }
  });
}

async function init() {
  let saved;
  try {
    saved = (await invoke("get_preferences"))?.locale;
  } catch {
    /* first run, or no session yet: the page's own choice holds */
  }
  initLocale(saved);
  setupSwitchers();
  applyStaticTranslations();
  onLocaleChange(() => {
    applyStaticTranslations();
    renderLangMenu();
    renderMessage();
    drawRelayPorts();
    drawUpdateSite();
    renderPrinters();
    if (lastStatus) applyView(statusView(lastStatus, { hasSavedKey }));
  });
  fitTheHost();
  drawUpdateSite();
  attachHandlers();
  initDiagnostics();
  loadAutostart();
  // Polling starts at once; an update address that is slow to answer must not hold it up.
  setInterval(refreshStatus, STATUS_POLL_MS);
  setInterval(checkForUpdates, UPDATE_POLL_MS);
  checkForUpdates();
  await refreshStatus();
}

init().catch((error) => showFailure(error));
