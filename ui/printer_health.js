// How a registered printer's link reads in its row while the bridge runs, and what the status pill adds when some
// printer cannot be reached. The core's detail (the system's reason) is outside text: it is returned as a string
// for textContent, never as markup.

// `entry` as get_printer_health answers it; `words` gives the page's texts: t(key), count(key, n), time(seconds).
// `phase` is the bridge's: the printers are looked at only while the service has the bridge registered, so in any
// other phase (connecting, refused, waiting, reconnecting) nothing is being checked, and a link found earlier is
// no longer known.
export function healthLine(entry, words, phase = "online") {
  if (phase !== "online") return { state: "unchecked", text: words.t("health.notChecked") };
  switch (entry?.link) {
    case "reachable": {
      const link = entry.streams > 0 ? words.count("health.streams", entry.streams) : words.t("health.reachable");
      // A camera that is off leaves the printer reachable: its port's refusal is a note beside the link.
      const camera = entry.camera
        ? fill(words.t("health.camera"), { port: String(entry.camera_port), detail: String(entry.camera) })
        : "";
      return { state: "reachable", text: camera ? `${link} · ${camera}` : link };
    }
    case "unreachable":
      return {
        state: "unreachable",
        text: fill(words.t("health.unreachable"), { detail: String(entry.detail || "?"), time: words.time(entry.since) }),
      };
    case "not_reading":
      return { state: "not-reading", text: words.t("health.notReading") };
    default:
      return { state: "unknown", text: words.t("health.checking") };
  }
}

// How many of the registered printers are not reachable (or not reading), out of how many; null when all are.
export function notReachable(entries) {
  const list = Array.isArray(entries) ? entries : [];
  const n = list.filter((e) => e?.link === "unreachable" || e?.link === "not_reading").length;
  return n > 0 ? { n, total: list.length } : null;
}

// Puts values into {name} places in one pass: a value that itself holds "{time}" stays as it is.
export function fill(template, values) {
  return template.replace(/\{(\w+)\}/g, (place, name) => (Object.hasOwn(values, name) ? String(values[name]) : place));
}
