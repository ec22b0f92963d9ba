// The doctor's panel: runs the program's checks, lists them in the page's language with what to do, and copies a
// plain-text report to hand on. Every text from the program (figures, errors, log lines) is set as text, never
// as markup.
import { onLocaleChange, t } from "./i18n/index.js";
import { APP_VERSION } from "./build-info.js";
import { invoke } from "./transport.js";

const LEVEL_KEYS = { ok: "diag.level.ok", warn: "diag.level.warn", FAIL: "diag.level.fail" };

let result = null; // the last answer of run_diagnostics
let failure = null; // or why it did not come
let running = false;

const $ = (id) => document.getElementById(id);

function checkName(check) {
  const name = t(`diag.check.${check.id}`, check.name);
  return check.subject ? `${name} ${check.subject}` : name;
}

function remedyText(check) {
  return check.remedy ? t(`diag.remedy.${check.remedy}`, check.remedy_text ?? "") : "";
}

function render() {
  const list = $("diag-list");
  const status = $("diag-status");
  list.replaceChildren();
  if (running) status.textContent = t("diag.running");
  else if (failure !== null) status.textContent = `${t("diag.failed")}: ${failure}`;
  else if (result) status.textContent = t(result.ok ? "diag.allOk" : "diag.problems");
  for (const check of result?.checks ?? []) {
    const item = document.createElement("li");
    item.className = `diag-check diag-${check.level === "FAIL" ? "fail" : check.level}`;
    const level = document.createElement("span");
    level.className = "diag-level";
    level.textContent = t(LEVEL_KEYS[check.level] ?? "diag.level.fail");
    const name = document.createElement("span");
    name.className = "diag-name";
    name.textContent = checkName(check);
    const detail = document.createElement("span");
    detail.className = "diag-detail mono";
    detail.textContent = check.detail;
    item.append(level, name, detail);
    if (check.level !== "ok") {
      const remedy = document.createElement("p");
      remedy.className = "diag-remedy";
      remedy.textContent = remedyText(check);
      item.append(remedy);
    }
    list.append(item);
  }
  $("diag-copy").disabled = running || !result;
  $("diag-run").disabled = running;
}

async function run() {
  running = true;
  failure = null;
  render();
  try {
    result = await invoke("run_diagnostics");
  } catch (e) {
    failure = String(e?.message ?? e);
  }
  running = false;
  render();
}

// The report as plain text: the checks as listed, the version, the platform and the program's recent log lines.
export function reportText(answer, name = checkName, remedy = remedyText) {
  const lines = [`Tolvane Bridge ${answer.version ?? APP_VERSION}`, `${answer.platform ?? ""}`, ""];
  for (const check of answer.checks ?? []) {
    lines.push(`${check.level.padEnd(4)}  ${name(check)}: ${check.detail}`);
    if (check.level !== "ok") lines.push(`      -> ${remedy(check)}`);
  }
  lines.push("", `log (${(answer.log ?? []).length} lines):`, ...(answer.log ?? []));
  return `${lines.join("\n")}\n`;
}

async function copyReport() {
  if (!result) return;
  const text = reportText(result);
  let copied = false;
  try {
    await navigator.clipboard.writeText(text);
    copied = true;
  } catch {
    // No clipboard API here (a webview's own scheme): the selection's copy command still works.
    const area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.className = "diag-copy-area";
    document.body.append(area);
    area.select();
    copied = document.execCommand("copy");
    area.remove();
  }
  $("diag-status").textContent = t(copied ? "diag.copied" : "diag.copyFailed");
}

export function initDiagnostics() {
  const dialog = $("diag-panel");
  $("diag-open").addEventListener("click", () => {
    dialog.showModal();
    if (!running) run();
  });
  $("diag-close").addEventListener("click", () => dialog.close());
  $("diag-run").addEventListener("click", () => run());
  $("diag-copy").addEventListener("click", () => copyReport());
  onLocaleChange(() => {
    if (dialog.open) render();
  });
}
