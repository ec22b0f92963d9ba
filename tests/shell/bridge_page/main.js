// Exercises the command bridge and reports through set_locale (hex of a JSON report), which the test reads
// back from the configuration file.
import { hostileText, hostileKey } from "./hostile.js";

const bridge = window.tolvaneBridge;
const out = { hasBridge: !!bridge, origin: location.origin, protocol: location.protocol };

async function attempt(key, name, args) {
  try {
    out[key] = { ok: await bridge.invoke(name, args) };
  } catch (e) {
    out[key] = { error: e, type: typeof e };
  }
}

if (bridge) {
  await attempt("status", "get_status", {});
  await attempt("blankLocale", "set_locale", { locale: "  " });
  await attempt("hostileError", "open_update_url", { url: hostileText });
  await attempt("saveKey", "save_config", { bridgeToken: hostileKey });
  await attempt("config", "get_config");
  await attempt("unknown", "no_such_command", {});
  await attempt("badArgs", "toggle_printer", { id: 5 });
  await attempt("task", "stop_bridge_cmd", {});
  out.hostileText = hostileText;
  const bytes = new TextEncoder().encode(JSON.stringify(out));
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  await bridge.invoke("set_locale", { locale: "r" + hex });

  // Leaving the application's origin: vetoed; web addresses go to the system opener instead.
  // One at a time, as a user would: a navigation started in the same task replaces the one before.
  const pause = () => new Promise((resolve) => setTimeout(resolve, 400));
  location.href = "file:///etc/hostname";
  await pause();
  document.getElementById("web-link").click();
  await pause();
  document.getElementById("blank-link").click();
  await pause();
  window.open("https://example.com/new-window", "_blank");
  await pause();
  await bridge.invoke("set_locale", { locale: "still-here" });
}
document.getElementById("state").textContent = "done";
