// The pill and the Start/Stop buttons follow the core's phase and scan flag, whatever the message says; a poll
// that gets no status shows why, and a refused session turns every control off.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { noStatusView, statusView } from "../../ui/status_view.js";

// The transport reads the tab's address and storage as it loads, and asks the program with fetch.
const tab = { hash: "", stored: null };
globalThis.location = { get hash() { return tab.hash; }, pathname: "/", search: "" };
globalThis.sessionStorage = { getItem: () => tab.stored, setItem: (_, v) => (tab.stored = v) };
globalThis.history = { replaceState: () => (tab.hash = "") };
globalThis.window = {};
const { SessionRefused, invoke } = await import("../../ui/transport.js");

const enabled = false;
const disabled = true;

describe("statusView", () => {
  // phase, scanning, selected printers, key saved → pill, text key, Start disabled, Stop disabled, relay ports
  const cases = [
    ["stopped", false, 1, true, "offline", "status.offline", enabled, disabled, false],
    ["stopped", false, 0, true, "offline", "status.offline", disabled, disabled, false],
    ["stopped", false, 2, false, "offline", "status.offline", disabled, disabled, false],
    ["stopped", true, 1, true, "connecting", "status.scanning", disabled, disabled, false],
    ["connecting", false, 1, true, "connecting", "status.connecting", disabled, enabled, false],
    ["connecting", true, 1, true, "connecting", "status.connecting", disabled, enabled, false],
    ["reconnecting", false, 1, true, "connecting", "status.connecting", disabled, enabled, false],
    ["reconnecting", true, 1, true, "connecting", "status.connecting", disabled, enabled, false],
    ["refused", false, 1, true, "refused", "status.refused", disabled, enabled, false],
    ["refused", true, 1, true, "refused", "status.refused", disabled, enabled, false],
    ["refused", false, 0, false, "refused", "status.refused", disabled, enabled, false],
    ["waiting", false, 0, true, "connecting", "status.waiting", disabled, enabled, false],
    ["waiting", true, 0, true, "connecting", "status.waiting", disabled, enabled, false],
    ["online", false, 1, true, "online", "status.online", disabled, enabled, true],
    ["online", true, 1, true, "online", "status.online", disabled, enabled, true],
  ];
  // Texts that once steered the pill by their wording, in English and in other languages.
  const messages = [
    "", "Reconnecting in 5s…", "Connecting…", "Bridge active", "Error: connection refused", "Error: invalid bridge key",
    "接続中…", "Verbinden…",
  ];
  for (const [phase, scanning, selected_count, hasSavedKey, pill, textKey, startDisabled, stopDisabled, showPorts] of cases) {
    test(`${phase}${scanning ? " while scanning" : ""}, ${selected_count} selected, ${hasSavedKey ? "key" : "no key"} → ${pill}`, () => {
      for (const bridge_message of messages) {
        const status = { scanning, bridge_running: phase === "online", bridge_message, relay_ports: [], selected_count, phase };
        assert.deepEqual(
          statusView(status, { hasSavedKey }),
          { pill, textKey, startDisabled, stopDisabled, showPorts, sessionEnded: false },
          JSON.stringify(bridge_message),
        );
      }
    });
  }

});

describe("a poll that gets no status", () => {
  const unreachable = {
    pill: "offline", textKey: "status.unreachable", startDisabled: true, stopDisabled: true, showPorts: false, sessionEnded: false,
  };
  const expired = { ...unreachable, pill: "expired", textKey: "status.sessionExpired", sessionEnded: true };
  // The program's answer to get_status as this tab asks it: which token went out, and the view of the failure.
  const program = (token) => async (url, request) => {
    const sent = request.headers.Authorization;
    if (token === null) throw new TypeError("Failed to fetch");
    if (sent !== `Bearer ${token}`) return { status: 401, json: async () => "missing or wrong token" };
    return { status: 200, json: async () => ({ phase: "stopped", scanning: false, selected_count: 0 }) };
  };
  // In this order: the tab keeps the last token it was given.
  const cases = [
    ["no token in the address or the tab", "", null, "current-run-token", expired],
    ["a token of an earlier run kept by the tab", "", "earlier-run-token", "current-run-token", expired],
    ["a token of an earlier run in the address", "#token=earlier-run-token", null, "current-run-token", expired],
    ["the program does not answer", "#token=t", null, null, unreachable],
    ["the current run's token", "#token=current-run-token", null, "current-run-token", null],
  ];
  for (const [name, hash, stored, token, want] of cases) {
    test(`${name} → ${want?.textKey ?? "a status"}`, async () => {
      tab.hash = hash;
      tab.stored = stored;
      globalThis.fetch = program(token);
      const failure = await invoke("get_status").then(() => null, (error) => error);
      assert.deepEqual(failure && noStatusView({ sessionRefused: failure instanceof SessionRefused }), want);
    });
  }

  test("statusView without a status: the view of a program that does not answer", () => {
    assert.deepEqual(statusView(null, { hasSavedKey: true }), unreachable);
  });
});
