// Exercises the command bridge and reports through set_locale (hex of a JSON report), which the test reads
// back from the configuration file.
import { hostileText, hostileKey, refusedKey } from "./hostile.js";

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
  await attempt("refusedKey", "save_config", { bridgeToken: refusedKey });
  await attempt("saveKey", "save_config", { bridgeToken: hostileKey });
  await attempt("config", "get_config");
  await attempt("unknown", "no_such_command", {});
  await attempt("badArgs", "toggle_printer", { id: 5 });
  await attempt("task", "stop_bridge_cmd", {});
  out.hostileText = hostileText;
  const bytes = new TextEncoder().encode(JSON.stringify(out));
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  await bridge.invoke("set_locale", { locale: "r" + hex });

  // Leaving the application's origin: vetoed; only a user's own clicks reach the system opener.
  // One at a time: a navigation started in the same task replaces the one before.
  const pause = () => new Promise((resolve) => setTimeout(resolve, 400));
  location.href = "file:///etc/hostname";
  await pause();
  document.getElementById("web-link").click(); // a script's click, not the user's
  await pause();
  // Right after a command's answer, which WebKit counts as a user gesture: a new window, a frame's navigation, and
  // a frame's own window.open (which WebKitGTK 2.50 aborts on, unless the document's sandbox refuses it first).
  await bridge.invoke("get_status", {});
  window.open("https://example.com/new-window", "_blank");
  await pause();
  const frame = document.createElement("iframe");
  document.body.append(frame);
  await bridge.invoke("get_status", {});
  frame.contentWindow.location.href = "https://example.com/frame-navigation";
  await pause();
  await bridge.invoke("get_status", {});
  frame.contentWindow.open("https://example.com/frame-window", "_blank");
  await pause();
  await bridge.invoke("set_locale", { locale: "still-here" });
}
document.getElementById("state").textContent = "done";
