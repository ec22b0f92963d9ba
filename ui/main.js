// The control page: status, printers, start/stop, key, language, updates. It reaches the application only
// through named commands: the window's injected bridge when present, else the loopback HTTP transport.
import {
  LOCALES,
  getLocale,
  getLocaleMeta,
  initLocale,
  onLocaleChange,
  setLocale,
  t,
  translateBackendMessage,
} from "./i18n/index.js";
import { SERVICE_HOST } from "./build-info.js";

const STATUS_POLL_MS = 3000;
const UPDATE_POLL_MS = 21_600_000;
const KEY_SAVED_CLEAR_MS = 2000;
const TOKEN_STORAGE_KEY = "tolvane-bridge-ui-token";
// Transport texts: they concern the browser session, not the bridge, so they are not in the language tables.
const TEXT_OPEN_TOKEN_ADDRESS =
  "Session token missing or expired: open the address from the ui-token file next to Tolvane Bridge's config.json";
const TEXT_UNREACHABLE = "Tolvane Bridge is not reachable";

const CONNECTING_FRAGMENTS = ["Connect", "Подключ", "Verbind", "Łącz", "连接", "Conect", "Connexion", "接続"];
const PASTE_KEY_FRAGMENTS = ["Paste bridge key", "Paste your bridge key", "ключ", "Schlüssel", "Clave", "Clé", "キー"];

let printers = [];
let keyEditing = false;
let hasSavedKey = false;
let pendingUpdateUrl = null;
let openMenu = null;

const $ = (id) => document.getElementById(id);

// ---- transport

// The token arrives once in the address fragment; it stays in this tab's session storage and leaves the
// address bar (and with it the history and any screenshot of the address).
function sessionToken() {
  const params = new URLSearchParams(location.hash.slice(1));
  const fromAddress = params.get("token");
  if (fromAddress) {
    try {
      sessionStorage.setItem(TOKEN_STORAGE_KEY, fromAddress);
    } catch {
      /* no storage: the token lives for this page only */
    }
    history.replaceState(null, "", location.pathname + location.search);
    sessionTokenCache = fromAddress;
    return fromAddress;
  }
  if (sessionTokenCache) return sessionTokenCache;
  try {
    sessionTokenCache = sessionStorage.getItem(TOKEN_STORAGE_KEY) ?? "";
  } catch {
    sessionTokenCache = "";
  }
  return sessionTokenCache;
}
let sessionTokenCache = "";

async function httpInvoke(name, args) {
  let response;
  try {
    response = await fetch(`/invoke/${encodeURIComponent(name)}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${sessionToken()}` },
      body: JSON.stringify(args ?? {}),
      credentials: "omit",
      cache: "no-store",
      redirect: "error",
    });
  } catch {
    throw TEXT_UNREACHABLE;
  }
  if (response.status === 200) return response.json();
  if (response.status === 401) throw TEXT_OPEN_TOKEN_ADDRESS;
  if (response.status === 400) {
    const text = await response.json().catch(() => null);
    throw typeof text === "string" ? text : "Bad request";
  }
  throw `Request refused (${response.status})`;
}

function invoke(name, args = {}) {
  const bridge = window.tolvaneBridge;
  if (bridge && typeof bridge.invoke === "function") return bridge.invoke(name, args);
  return httpInvoke(name, args);
}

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

function isConnectingMessage(message) {
  if (!message) return false;
  if (message.includes("Connect")) return true;
  const shown = translateBackendMessage(message);
  return CONNECTING_FRAGMENTS.some((f) => shown.includes(f));
}

function isPasteKeyMessage(message) {
  return Boolean(message) && PASTE_KEY_FRAGMENTS.some((f) => message.includes(f));
}

class LocalError extends Error {}

// The text a failure shows: a local error as "Error: " + its text, a command's text translated when known.
function failureText(error) {
  if (error instanceof LocalError) return `Error: ${error.message}`;
  const text = typeof error === "string" ? error : String(error?.message ?? error);
  return translateBackendMessage(text) || text;
}

function showMessage(text) {
  $("bridge-msg").textContent = text;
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
  for (const el of document.querySelectorAll("[data-i18n]")) el.textContent = t(el.dataset.i18n);
  const host = `<strong>${escapeHtml(SERVICE_HOST)}</strong>`;
  for (const el of document.querySelectorAll("[data-i18n-html]")) {
    el.innerHTML = t(el.dataset.i18nHtml).replaceAll("{host}", host);
  }
  for (const el of document.querySelectorAll("[data-i18n-placeholder]")) {
    if (el.id === "cfg-token" && keyEditing) continue;
    el.placeholder = t(el.dataset.i18nPlaceholder);
  }
  const meta = getLocaleMeta();
  $("lang-current-code").textContent = meta.code;
  $("lang-current-label").textContent = meta.label;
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
  langTrigger.addEventListener("click", (event) => {
    event.stopPropagation();
    toggleMenu($("lang-menu"), langTrigger);
  });
  platformTrigger.addEventListener("click", (event) => {
    event.stopPropagation();
    toggleMenu($("platform-menu"), platformTrigger);
  });
  $("lang-menu").addEventListener("click", (event) => {
    const option = event.target.closest(".switcher-option");
    if (!option) return;
    event.stopPropagation();
    closeMenus();
    persistLocale(option.dataset.locale);
  });
  $("platform-menu").addEventListener("click", async (event) => {
    const option = event.target.closest(".switcher-option");
    if (!option) return;
    event.stopPropagation();
    closeMenus();
    if (option.dataset.platform !== "dashboard") return;
    try {
      await invoke("open_dashboard");
    } catch (error) {
      showMessage(failureText(error));
    }
  });
  document.addEventListener("click", closeMenus);
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape") closeMenus();
  });
}

// ---- key

function applyKeyField(view) {
  const field = $("cfg-token");
  const status = $("key-status");
  hasSavedKey = Boolean(view?.has_bridge_token);
  if (keyEditing) return;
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
  applyKeyField(view);
  return view;
}

function openKeyField() {
  const field = $("cfg-token");
  if (!field.readOnly) return;
  keyEditing = true;
  field.readOnly = false;
  field.classList.remove("masked");
  field.type = "password";
  field.value = "";
  field.placeholder = t("key.placeholderNew");
  const status = $("key-status");
  delete status.dataset.i18n;
  status.textContent = "";
}

async function persistKey() {
  const value = $("cfg-token").value.trim();
  if (value === "" || isMaskedDisplay(value)) {
    if (hasSavedKey) return;
    throw new LocalError(t("msg.pasteFirst"));
  }
  await invoke("save_config", { bridgeToken: value });
  keyEditing = false;
  hasSavedKey = true;
  await loadConfig();
}

async function saveConfig() {
  const before = await invoke("get_status");
  try {
    await persistKey();
  } catch (error) {
    showMessage(failureText(error));
    return;
  }
  showMessage(t("msg.keySaved"));
  const rebuild = before.bridge_running || (before.selected_count > 0 && hasSavedKey);
  if (rebuild) {
    showMessage(t("msg.keySavedReconnect"));
    try {
      await invoke("stop_bridge_cmd");
      const status = await invoke("start_bridge");
      renderRelayPorts(status?.relay_ports);
      showMessage(translateBackendMessage(status?.bridge_message) || t("msg.tunnelReconnected"));
    } catch (error) {
      const text = (typeof error === "string" ? error : String(error?.message ?? error)).replace(/^Error: /, "");
      showMessage(translateBackendMessage(text) || text);
    }
    await refreshStatus();
    return;
  }
  const shown = t("msg.keySaved");
  setTimeout(() => {
    if ($("bridge-msg").textContent === shown) showMessage("");
  }, KEY_SAVED_CLEAR_MS);
}

// ---- status

function setStatus(mode, key) {
  $("status-pill").className = `status-pill ${mode}`;
  setKeyedText($("status-text"), key);
}

async function refreshStatus() {
  const status = await invoke("get_status");
  const start = $("btn-start");
  const stop = $("btn-stop");
  const message = status.bridge_message ?? "";
  if (status.bridge_running) {
    setStatus("online", "status.online");
    start.disabled = true;
    stop.disabled = false;
  } else if (status.scanning) {
    setStatus("connecting", "status.scanning");
    start.disabled = true;
    stop.disabled = true;
  } else if (isConnectingMessage(message)) {
    setStatus("connecting", "status.connecting");
    start.disabled = true;
    stop.disabled = false;
  } else {
    setStatus("offline", "status.offline");
    start.disabled = status.selected_count === 0 || !hasSavedKey;
    stop.disabled = true;
  }
  if (message !== "" && !(hasSavedKey && isPasteKeyMessage(message))) showMessage(translateBackendMessage(message));
  renderRelayPorts(status.relay_ports);
}

// ---- printers and relay ports

function textSpan(className, text) {
  const span = document.createElement("span");
  span.className = className;
  span.textContent = text;
  return span;
}

function printerRow(printer) {
  const row = document.createElement("li");
  row.className = printer.selected ? "printer-item selected" : "printer-item";
  const box = document.createElement("input");
  box.type = "checkbox";
  box.className = "printer-check";
  box.checked = Boolean(printer.selected);
  box.setAttribute("aria-label", String(printer.name ?? ""));

  const meta = document.createElement("div");
  meta.className = "printer-meta";
  const name = textSpan("printer-name", printer.name ?? "");
  name.title = printer.name ?? "";
  const sub = document.createElement("span");
  sub.className = "printer-sub";
  sub.append(textSpan("mono", printer.ip ?? ""), ` · ${printer.model || "Bambu"}`);
  if (printer.serial) sub.append(" · ", textSpan("mono", String(printer.serial).slice(0, 12)));
  meta.append(name, sub);
  row.append(box, meta);

  // One flip per click, whether it lands on the box (already flipped by the browser) or on the text.
  let wanted = Boolean(printer.selected);
  row.addEventListener("click", async () => {
    wanted = !wanted;
    const next = wanted;
    box.checked = next;
    try {
      await invoke("toggle_printer", { id: printer.id, selected: next });
    } catch (error) {
      showMessage(failureText(error));
      return;
    }
    printer.selected = next;
    row.classList.toggle("selected", next);
    refreshStatus();
  });
  return row;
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
}

function renderRelayPorts(ports) {
  const box = $("relay-ports");
  if (!Array.isArray(ports) || ports.length === 0) {
    box.replaceChildren();
    return;
  }
  box.replaceChildren(
    ...ports.map((port) => {
      const line = document.createElement("div");
      line.className = "relay-line";
      line.append(
        `${t("relay.mqtt")} :${port.relay_mqtt} · ${t("relay.camera")} :${port.relay_camera} `,
        textSpan("mono relay-id", `(${String(port.id ?? "").slice(0, 16)})`),
      );
      return line;
    }),
  );
}

// ---- actions

async function scan() {
  const button = $("btn-scan");
  document.body.classList.add("scanning");
  setKeyedText(button, "printers.scanning");
  setStatus("connecting", "status.scanning");
  try {
    printers = await invoke("scan_printers");
    if (printers.length === 1) {
      await invoke("toggle_printer", { id: printers[0].id, selected: true });
      printers[0].selected = true;
    }
    renderPrinters();
  } catch (error) {
    showMessage(failureText(error));
  } finally {
    document.body.classList.remove("scanning");
    setKeyedText(button, "printers.scan");
    await refreshStatus();
  }
}

async function startBridge() {
  setStatus("connecting", "status.starting");
  $("btn-start").disabled = true;
  try {
    await persistKey();
    const status = await invoke("start_bridge");
    renderRelayPorts(status?.relay_ports);
    showMessage(translateBackendMessage(status?.bridge_message));
  } catch (error) {
    showMessage(failureText(error));
  }
  await refreshStatus();
}

async function stopBridge() {
  try {
    await invoke("stop_bridge_cmd");
  } catch (error) {
    showMessage(failureText(error));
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
  pendingUpdateUrl = update.download_url ? update.download_url : null;
  // Where the button leads, as the browser will see it; the core opens only this address, and only if https.
  $("update-banner-host").textContent = URL.canParse(pendingUpdateUrl ?? "") ? new URL(pendingUpdateUrl).host : "";
  $("update-banner-site").hidden = !$("update-banner-host").textContent;
  let detail = `v${update.latest_version ?? ""}`;
  if (update.branch) detail += ` (${update.branch})`;
  if (update.notes) detail += ` — ${update.notes}`;
  $("update-banner-detail").textContent = detail;
  const button = $("btn-update");
  setKeyedText(button, pendingUpdateUrl ? "update.download" : "update.noUrl");
  button.disabled = !pendingUpdateUrl;
  $("update-banner").classList.remove("hidden");
}

// ---- start-up

function attachHandlers() {
  $("btn-scan").addEventListener("click", scan);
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
  field.addEventListener("focus", openKeyField);
  $("btn-update").addEventListener("click", async () => {
    if (!pendingUpdateUrl) return;
    try {
      await invoke("open_update_url", { url: pendingUpdateUrl });
    } catch (error) {
      showMessage(failureText(error));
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
  });
  attachHandlers();
  await loadConfig();
  printers = await invoke("get_printers");
  renderPrinters();
  await refreshStatus();
  await checkForUpdates();
  setInterval(() => refreshStatus().catch(() => {}), STATUS_POLL_MS);
  setInterval(() => checkForUpdates(), UPDATE_POLL_MS);
}

sessionToken();
init().catch((error) => showMessage(failureText(error)));
