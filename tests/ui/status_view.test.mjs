// The pill and the Start/Stop buttons follow the core's phase and scan flag, whatever the message says.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { statusView } from "../../ui/status_view.js";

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
          { pill, textKey, startDisabled, stopDisabled, showPorts },
          JSON.stringify(bridge_message),
        );
      }
    });
  }

  test("no status (the program does not answer): offline look, its own text, neither button", () => {
    assert.deepEqual(statusView(null, { hasSavedKey: true }), {
      pill: "offline",
      textKey: "status.unreachable",
      startDisabled: true,
      stopDisabled: true,
      showPorts: false,
    });
  });
});
