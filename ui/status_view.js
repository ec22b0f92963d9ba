// What the status pill and the Start and Stop buttons show. Decided from the core's `phase` and `scanning`
// alone: `bridge_message` is text for people, in whatever language, and is never read to decide anything.
// A missing status means the last poll failed (the program is gone or refuses this page).

export function statusView(status, { hasSavedKey = false } = {}) {
  if (!status) {
    return { pill: "offline", textKey: "status.unreachable", startDisabled: true, stopDisabled: true, showPorts: false };
  }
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
