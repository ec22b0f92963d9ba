// The control page: status, printers, start/stop, key, language, updates. It reaches the application only
// through named commands (transport.js). This module joins the page's parts: it starts them, wires the actions
// that span several of them, and redraws them all when the language changes.
import { getLocale, getLocaleMeta, initLocale, onLocaleChange, setLocale, t } from "./i18n/index.js";
import { SERVICE_HOST } from "./build-info.js";
import { coreMessage, renderMessage, showFailure, showMessage, userActs } from "./bridge_message.js";
import { initDiagnostics } from "./diagnostics.js";
import { $, escapeHtml, outsideLink } from "./dom.js";
import { KeyRefused, attachKeyField, persistKey, renderKeyError } from "./key_field.js";
import { renderLangMenu, setupMenus } from "./menus.js";
import {
  attachPrinterList,
  drawRelayPorts,
  renderPrinters,
  renderRelayPorts,
  scanning,
  setScanning,
  showFound,
} from "./printer_list.js";
import {
  STATUS_POLL_MS,
  coreScanning,
  redrawStatus,
  refreshStatus,
  renderScanButton,
  setStatus,
  showScanning,
} from "./status_poll.js";
import { UPDATE_POLL_MS, attachUpdateButton, checkForUpdates, drawUpdateSite } from "./update_banner.js";
import { inWindow, invoke } from "./transport.js";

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

async function openPlatform(name) {
  if (name !== "dashboard" || !inWindow()) return;
  userActs();
  try {
    await invoke("open_dashboard");
  } catch (error) {
    showFailure(error);
  }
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
// The core selects a sole printer itself; the list shows the selection it answers with.
async function scan() {
  if (scanning() || coreScanning()) return;
  userActs();
  setScanning(true);
  renderScanButton();
  showScanning();
  try {
    showFound(await invoke("scan_printers"));
  } catch (error) {
    showFailure(error);
  } finally {
    setScanning(false);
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
    // A typed key turned down is said beside the key field.
    if (!(error instanceof KeyRefused)) showFailure(error, { fromStart: true });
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
  attachPrinterList({ refreshStatus });
  $("btn-start").addEventListener("click", startBridge);
  $("btn-stop").addEventListener("click", stopBridge);
  attachKeyField({ refreshStatus });
  attachUpdateButton();
}

async function init() {
  let saved;
  try {
    saved = (await invoke("get_preferences"))?.locale;
  } catch {
    /* first run, or no session yet: the page's own choice holds */
  }
  initLocale(saved);
  setupMenus({ onLocale: persistLocale, onPlatform: openPlatform });
  applyStaticTranslations();
  onLocaleChange(() => {
    applyStaticTranslations();
    renderLangMenu();
    renderMessage();
    renderKeyError();
    drawRelayPorts();
    drawUpdateSite();
    renderPrinters();
    redrawStatus();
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
