// Scripts a test puts into a page before the page's own: what the page cannot have in a plain browser here.
// Each runs in the page, so it uses nothing from this module's scope.

// The window's injected bridge: the same commands over the page's own transport, except the two that hand an
// address to the system's opener, which are only noted in window.opened (this machine must not start a browser).
export function windowBridge() {
  const token = new URLSearchParams(location.hash.slice(1)).get("token");
  window.opened = [];
  const invoke = async (name, args = {}) => {
    if (name === "open_dashboard" || name === "open_update_url") {
      window.opened.push(name === "open_update_url" ? args.url : name);
      return null;
    }
    const response = await fetch(`/invoke/${name}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
      body: JSON.stringify(args),
    });
    const body = await response.json();
    if (response.status !== 200) throw body;
    return body;
  };
  Object.defineProperty(window, "tolvaneBridge", { value: Object.freeze({ invoke }) });
}

// A browser on another platform, as navigator tells it (the engine's own client hints withdrawn).
export function asPlatform(platform) {
  Object.defineProperty(Navigator.prototype, "platform", { get: () => platform });
  Object.defineProperty(Navigator.prototype, "userAgentData", { get: () => undefined });
}
