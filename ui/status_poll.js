// The status pill, the Start and Stop buttons and the scan button, as the core's status has them; the poll that
// reads the status every few seconds and, from it, the printers' links, the list when it moved, and the core's
// text for #bridge-msg.
import { t } from "./i18n/index.js";
import { failureText, followCore, forgetCore, showMessage } from "./bridge_message.js";
import { $, setKeyedText } from "./dom.js";
import { keySaved, keyViewLoaded, loadConfig, showSessionEnded } from "./key_field.js";
import {
  forgetRevision,
  listMoved,
  lockPrinters,
  refreshHealth,
  refreshPrinters,
  renderRelayPorts,
  scanning,
  unreachableNote,
} from "./printer_list.js";
import { fill } from "./printer_health.js";
import { noStatusView, statusView } from "./status_view.js";
import { SessionRefused, Unreachable, invoke } from "./transport.js";

export const STATUS_POLL_MS = 3000;

let lastStatus = null; // the last status read, or null while the program does not answer
let sessionEnded = false; // the program refuses this tab's session token: every control is off

// Whether the core says a scan runs, whoever asked for it.
export const coreScanning = () => Boolean(lastStatus?.scanning);

// `note`: printers the running bridge cannot reach, said beside "Bridge active" so that the first glance is true.
export function setStatus(mode, key, note = null) {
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
  setStatus(view.pill, view.textKey, view.pill === "online" ? unreachableNote() : null);
  $("btn-start").disabled = view.startDisabled;
  $("btn-stop").disabled = view.stopDisabled;
  if (view.sessionEnded !== sessionEnded) {
    sessionEnded = view.sessionEnded;
    showSessionEnded(sessionEnded);
    lockPrinters(sessionEnded);
  }
}

// The status as it stands, drawn again (a language switch).
export function redrawStatus() {
  if (lastStatus) applyView(statusView(lastStatus, { hasSavedKey: keySaved() }));
}

// This page's own scan has begun: the pill says so until the next status read.
export function showScanning() {
  applyView(statusView({ ...(lastStatus ?? { phase: "stopped" }), scanning: true }, { hasSavedKey: keySaved() }));
}

// The scan button shows a scan whoever runs it: this page, another window, or the start-up scan.
export function renderScanButton() {
  const busy = scanning() || coreScanning();
  document.body.classList.toggle("scanning", busy);
  $("btn-scan").disabled = sessionEnded;
  setKeyedText($("btn-scan"), busy ? "printers.scanning" : "printers.scan");
}

// Never throws: a failed poll is shown as an unreachable program, and the next poll that succeeds undoes it.
// `settle`: see followCore.
export async function refreshStatus({ settle = false } = {}) {
  let status;
  try {
    if (!keyViewLoaded()) await loadConfig();
    status = await invoke("get_status");
  } catch (error) {
    showUnreachable(error);
    return;
  }
  lastStatus = status;
  await refreshHealth(status);
  const view = statusView(status, { hasSavedKey: keySaved() });
  applyView(view);
  renderScanButton();
  renderRelayPorts(view.showPorts ? status.relay_ports : []);
  followCore(status, { settle, hasSavedKey: keySaved() });
  if (listMoved(status.printers_revision)) await refreshPrinters(status.printers_revision);
}

function showUnreachable(error) {
  lastStatus = null;
  forgetRevision();
  forgetCore();
  applyView(noStatusView({ sessionRefused: error instanceof SessionRefused }));
  renderScanButton();
  renderRelayPorts([]);
  // The pill says the program does not answer, or that the session ended; the line below says where to go on.
  showMessage(error instanceof Unreachable ? { raw: "" } : failureText(error));
}
