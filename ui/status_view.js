// What the status pill and the Start and Stop buttons show. Decided from the core's `phase` and `scanning`
// alone: `bridge_message` is text for people, in whatever language, and is never read to decide anything.
// A missing status means the last poll failed: see noStatusView. `sessionEnded` turns the page's other controls
// off (the Scan and Save buttons, the key field, the printers' boxes).

export function statusView(status, { hasSavedKey = false } = {}) {
  if (!status) return noStatusView();
  return { ...coreView(status, hasSavedKey), sessionEnded: false };
}

// A poll that got no status. The program does not answer; or it answers but refuses this tab's session token
// (none in the address, or one of an earlier run), and then every command is refused alike until the page is
// opened again from the address in the ui-token file: nothing on it may look live, and the key field must not
// look as if no key were saved.
export function noStatusView({ sessionRefused = false } = {}) {
  const view = { pill: "offline", textKey: "status.unreachable", startDisabled: true, stopDisabled: true, showPorts: false };
  if (sessionRefused) return { ...view, pill: "expired", textKey: "status.sessionExpired", sessionEnded: true };
  return { ...view, sessionEnded: false };
}

function coreView(status, hasSavedKey) {
  switch (status.phase) {
    case "online":
      return { pill: "online", textKey: "status.online", startDisabled: true, stopDisabled: false, showPorts: true };
    // A loop that is still trying must stay stoppable, even while a scan runs beside it.
    case "connecting":
    case "reconnecting":
      return { pill: "connecting", textKey: "status.connecting", startDisabled: true, stopDisabled: false, showPorts: false };
    // Started with no printer to share yet: it scans again by itself and starts when one answers.
    case "waiting":
      return { pill: "connecting", textKey: "status.waiting", startDisabled: true, stopDisabled: false, showPorts: false };
    // Connected, but the service turned the registration down and nothing is retried: the user has to act (a new
    // key, or Stop), so it must not look like a connection still in progress.
    case "refused":
      return { pill: "refused", textKey: "status.refused", startDisabled: true, stopDisabled: false, showPorts: false };
    default:
      break;
  }
  if (status.scanning) {
    return { pill: "connecting", textKey: "status.scanning", startDisabled: true, stopDisabled: true, showPorts: false };
  }
  const canStart = hasSavedKey && status.selected_count > 0;
  return { pill: "offline", textKey: "status.offline", startDisabled: !canStart, stopDisabled: true, showPorts: false };
}
