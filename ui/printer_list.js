// The printers found on the LAN with the user's selection, each selected printer's link while the bridge runs,
// and the relay ports the service assigned. The core holds the list; this part shows the latest it answered and
// asks the core to tick or untick a printer.
import { getLocale, t, tn } from "./i18n/index.js";
import { showFailure, userActs } from "./bridge_message.js";
import { $, textSpan } from "./dom.js";
import { healthLine, notReachable } from "./printer_health.js";
import { invoke } from "./transport.js";

let printers = [];
let scanInFlight = false;
let printerEdits = 0; // counts selection changes, so that an older printer list never overwrites a newer tick
let relayPorts = [];
let printerHealth = []; // each registered printer's link while a bridge loop runs, as get_printer_health answers
let printersRevision; // of the list shown, as the core numbered it
let bridgePhase = "stopped"; // of the status the links were read with: only a registered bridge looks at printers
let locked = false; // the session ended: no row can be ticked

// A printer added by its address has the core's English stand-ins for a name and a model: the page says them in
// its own language. Names and models the printers announce are theirs, shown as they came.
const addedByAddress = (printer) => String(printer.id ?? "").startsWith("manual-");

export function printerName(printer) {
  const name = String(printer.name ?? "");
  if (addedByAddress(printer) && name === `Printer at ${printer.ip}`) return t("printer.at").replace("{address}", printer.ip);
  return name;
}

export function printerModel(printer) {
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
  box.disabled = locked;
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
async function togglePrinter(event, refreshStatus) {
  const row = event.target.closest(".printer-item");
  if (!row || locked) return;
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

// `refreshStatus` reads the core's status anew after a tick.
export function attachPrinterList({ refreshStatus }) {
  $("printer-list").addEventListener("click", (event) => togglePrinter(event, refreshStatus));
}

// The session ended (or is back): the rows' boxes are off (or on again), and an empty list does not claim that
// no printer was found.
export function lockPrinters(on) {
  locked = on;
  const list = $("printer-list");
  list.classList.toggle("locked", on);
  for (const box of list.querySelectorAll(".printer-check")) box.disabled = on;
  $("empty-hint").classList.toggle("hidden", on || printers.length > 0);
}

export function renderPrinters() {
  const list = $("printer-list");
  list.replaceChildren();
  const empty = $("empty-hint");
  if (!printers.length) {
    empty.classList.toggle("hidden", locked);
    return;
  }
  empty.classList.add("hidden");
  list.append(...printers.map(printerRow));
  drawRelayPorts();
}

// A scan by this page runs until its answer comes; meanwhile no list read by a poll is taken.
export const scanning = () => scanInFlight;

export function setScanning(running) {
  scanInFlight = running;
}

// A scan's answer, as the core stored it (with any selection the core made): newer than any list read before it.
export function showFound(found) {
  printerEdits += 1;
  printers = found;
  renderPrinters();
}

// Whether a status's revision of the list differs from that of the list shown. A core that numbers no revisions
// gets its list read on every poll.
export const listMoved = (revision) => revision === undefined || revision !== printersRevision;

// A program that answers again may be another run, whose revisions start over: its list is read afresh.
export function forgetRevision() {
  printersRevision = undefined;
}

// The core's list may change without this page (start-up scan, another window): a poll reads it again whenever
// the core's revision of it has moved since the last list this page took.
export async function refreshPrinters(revision) {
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
export async function refreshHealth(status) {
  let list = [];
  if (status.phase !== "stopped") {
    try {
      list = await invoke("get_printer_health");
    } catch {
      return;
    }
  }
  const next = Array.isArray(list) ? list : [];
  if (JSON.stringify(next) === JSON.stringify(printerHealth) && status.phase === bridgePhase) return;
  printerHealth = next;
  bridgePhase = status.phase;
  drawHealth();
}

// How many registered printers the running bridge cannot reach, out of how many; null when it reaches all.
export const unreachableNote = () => notReachable(printerHealth);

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
  const { state, text } = healthLine(entry, healthWords, bridgePhase);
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

export function renderRelayPorts(ports) {
  const next = Array.isArray(ports) ? ports : [];
  // Every poll passes here: an unchanged list leaves the document (and its layout) alone.
  if (JSON.stringify(next) === JSON.stringify(relayPorts)) return;
  relayPorts = next;
  drawRelayPorts();
}

export function drawRelayPorts() {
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
