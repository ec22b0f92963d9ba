// The decisions of the page's parts that need no browser: which download is offered, when a saved key rebuilds the
// tunnel, where the keyboard moves in a menu, and how failures and the core's texts are shown.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import "./page_texts.mjs";

// The transport reads the tab's address and storage as it loads.
globalThis.location = { hash: "" };
globalThis.sessionStorage = { getItem: () => null, setItem() {} };
globalThis.window = {};

const { downloadFor } = await import("../../ui/update_banner.js");
const { isMaskedDisplay, keyFailure, needsRebuild, opensKeyField } = await import("../../ui/key_field.js");
const { optionIndex } = await import("../../ui/menus.js");
const { LocalError, coreMessage, failureText, isPasteKeyMessage } = await import("../../ui/bridge_message.js");
const { SessionRefused, Unreachable } = await import("../../ui/transport.js");
const { healthLine } = await import("../../ui/printer_health.js");

describe("downloadFor", () => {
  const update = { mac_url: "https://dl.example.invalid/t.dmg", win_url: "https://dl.example.invalid/t.msi" };
  const cases = [
    ["macOS by client hints", { userAgentData: { platform: "macOS" }, platform: "Win32" }, update, update.mac_url],
    ["Windows by navigator.platform", { platform: "Win32" }, update, update.win_url],
    ["MacIntel", { platform: "MacIntel" }, update, update.mac_url],
    ["Linux: none", { platform: "Linux x86_64" }, update, null],
    ["no platform", {}, update, null],
    ["http", { platform: "MacIntel" }, { mac_url: "http://dl.example.invalid/t.dmg" }, null],
    ["a user name", { platform: "MacIntel" }, { mac_url: "https://u@dl.example.invalid/t.dmg" }, null],
    ["a password", { platform: "MacIntel" }, { mac_url: "https://u:p@dl.example.invalid/t.dmg" }, null],
    ["not an address", { platform: "MacIntel" }, { mac_url: "dl.example.invalid/t.dmg" }, null],
    ["missing", { platform: "Win32" }, { mac_url: update.mac_url, win_url: null }, null],
  ];
  for (const [name, navigator, given, want] of cases) test(name, () => assert.equal(downloadFor(given, navigator), want));
});

describe("key field", () => {
  test("a saved key rebuilds the tunnel when one runs, or when one could now start", () => {
    const cases = [
      [{ bridge_running: true, selected_count: 0 }, false, true],
      [{ bridge_running: false, selected_count: 2 }, true, true],
      [{ bridge_running: false, selected_count: 2 }, false, false],
      [{ bridge_running: false, selected_count: 0 }, true, false],
    ];
    for (const [before, saved, want] of cases) assert.equal(needsRebuild(before, saved), want, JSON.stringify([before, saved]));
  });

  test("a key turned down is said at the field, in its own words; a program gone or a session refused is not the key's", () => {
    const cases = [
      ["a key with a space", "Bridge key may contain only printable characters, no spaces",
        { core: "Bridge key may contain only printable characters, no spaces" }],
      ["too short", "Bridge key must be 8 to 512 characters long", { core: "Bridge key must be 8 to 512 characters long" }],
      ["nothing typed, none saved", new LocalError("msg.pasteFirst"), { key: "msg.pasteFirst" }],
      ["no answer", new Unreachable(), null],
      ["session refused", new SessionRefused(), null],
    ];
    for (const [name, error, want] of cases) assert.deepEqual(keyFailure(error), want, name);
  });

  test("typing opens a masked field; shortcuts and moves do not; the masked view is not a key", () => {
    const key = (key, mods = {}) => ({ key, ctrlKey: false, metaKey: false, altKey: false, ...mods });
    for (const event of [key("a"), key("7"), key(" "), key("Backspace"), key("Delete")]) assert.ok(opensKeyField(event), event.key);
    for (const event of [key("Tab"), key("ArrowLeft"), key("Enter"), key("c", { ctrlKey: true }), key("v", { metaKey: true }), key("x", { altKey: true })])
      assert.ok(!opensKeyField(event), JSON.stringify(event));
    assert.equal(isMaskedDisplay("tb_abcd…"), true);
    assert.equal(isMaskedDisplay(""), false);
    assert.equal(isMaskedDisplay("tb_abcdefgh"), false);
  });
});

test("menu keys: the current option, one step, the ends; never past them", () => {
  const cases = [
    ["current", { count: 9, at: -1, current: 3 }, 3],
    ["ArrowDown", { count: 9, at: 3, current: 3 }, 4],
    ["ArrowDown", { count: 9, at: 8, current: 3 }, 8],
    ["ArrowUp", { count: 9, at: 0, current: 3 }, 0],
    ["ArrowUp", { count: 9, at: 5, current: 3 }, 4],
    ["Home", { count: 9, at: 5, current: 3 }, 0],
    ["End", { count: 9, at: 5, current: 3 }, 8],
  ];
  for (const [where, at, want] of cases) assert.equal(optionIndex(where, at), want, `${where} ${JSON.stringify(at)}`);
});

describe("bridge message", () => {
  test("a failure: the page's own by key, the core's as it came or without its Error: ", () => {
    assert.deepEqual(failureText(new Unreachable()), { key: "status.unreachable" });
    assert.deepEqual(failureText(new SessionRefused()), { key: "msg.sessionToken" });
    assert.deepEqual(failureText(new LocalError("msg.pasteFirst")), { key: "msg.pasteFirst" });
    assert.deepEqual(failureText("Error: LAN scan failed"), { core: "Error: LAN scan failed" });
    assert.deepEqual(failureText("Error: LAN scan failed", { dropErrorPrefix: true }), { core: "LAN scan failed" });
    assert.deepEqual(failureText(new Error("Stopped")), { core: "Stopped" });
  });

  test("a refusal shows the service's reason behind the page's lead-in; other texts are the core's", () => {
    assert.deepEqual(coreMessage({ phase: "refused", bridge_message: "Error: key revoked" }), { refused: "key revoked" });
    assert.deepEqual(coreMessage({ phase: "refused", bridge_message: "" }), { core: "" });
    assert.deepEqual(coreMessage({ phase: "online", bridge_message: "Error: x" }), { core: "Error: x" });
    assert.deepEqual(coreMessage(null), { core: "" });
  });

  test("the core's prompts for a key are known by their texts, and only they", () => {
    for (const text of ["Paste bridge key from dashboard → Save key", "Paste bridge key from dashboard",
                        "Paste your bridge key from the Tolvane dashboard (sidebar → Bridge key)"])
      assert.ok(isPasteKeyMessage(text), text);
    for (const text of ["Key saved — select printer → Start bridge", "Stopped", "toString", ""]) assert.ok(!isPasteKeyMessage(text), text);
  });
});

describe("healthLine", () => {
  const words = { t: (key) => `<${key}>`, count: (key, n) => `<${key} ${n}>`, time: () => "<time>" };
  const cases = [
    ["reachable", { link: "reachable", streams: 0 }, "reachable", "<health.reachable>"],
    ["reachable with streams", { link: "reachable", streams: 2 }, "reachable", "<health.streams 2>"],
    // A camera that is off leaves the printer reachable; its port's refusal is a note beside the link.
    ["camera refused", { link: "reachable", streams: 1, camera: "Connection refused", camera_port: 6000 }, "reachable",
      "<health.streams 1> · <health.camera>"],
    ["unreachable", { link: "unreachable", detail: "No route to host", since: 5 }, "unreachable", "<health.unreachable>"],
    ["not reading", { link: "not_reading" }, "not-reading", "<health.notReading>"],
    ["unknown", { link: "unknown" }, "unknown", "<health.checking>"],
  ];
  for (const [name, entry, state, text] of cases) {
    test(name, () => assert.deepEqual(healthLine(entry, words, "online"), { state, text }));
  }
  // Only a registered bridge looks at its printers: in every other phase no row says "Checking…", nor a link
  // found before the registration was lost.
  test("not registered: nothing is being checked, and the rows say so", () => {
    for (const phase of ["connecting", "refused", "reconnecting", "waiting"]) {
      for (const [name, entry] of cases) {
        assert.deepEqual(healthLine(entry, words, phase), { state: "unchecked", text: "<health.notChecked>" }, `${phase}: ${name}`);
      }
    }
  });
  test("the camera's port and reason fill its note", () => {
    const english = { ...words, t: () => "camera port {port}: {detail}" };
    const line = healthLine({ link: "reachable", streams: 0, camera: "Connection refused", camera_port: 6000 }, english);
    assert.equal(line.text, "camera port {port}: {detail} · camera port 6000: Connection refused");
  });
});
