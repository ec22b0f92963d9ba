// How the page reaches the application: named commands, through the window's injected bridge when present,
// else over the loopback HTTP transport with this tab's session token. Either way a command's rejection is its
// plain error text; a program that does not answer at all is an Unreachable.

const TOKEN_STORAGE_KEY = "tolvane-bridge-ui-token";

// The program gave no answer (gone, not yet up, or the request never left): the page says so in its own words.
export class Unreachable extends Error {
  constructor() {
    super("no answer from the program");
  }
}

// The program refused this tab's session token (none, or one from an earlier run): the page says where the
// address with a valid one is, in its own words.
export class SessionRefused extends Error {
  constructor() {
    super("session token missing or expired");
  }
}

// The page in the application's window (its injected bridge) or in a browser, maybe on another machine (--ui):
// only the window may hand addresses to the system's opener or speak of the desktop session.
export function inWindow() {
  return typeof window.tolvaneBridge?.invoke === "function";
}

let sessionTokenCache = "";

// The token arrives once in the address fragment; it stays in this tab's session storage and leaves the
// address bar (and with it the history and any screenshot of the address).
function sessionToken() {
  const params = new URLSearchParams(location.hash.slice(1));
  const fromAddress = params.get("token");
  if (fromAddress) {
    try {
      sessionStorage.setItem(TOKEN_STORAGE_KEY, fromAddress);
    } catch {
      /* no storage: the token lives for this page only */
    }
    history.replaceState(null, "", location.pathname + location.search);
    sessionTokenCache = fromAddress;
    return fromAddress;
  }
  if (sessionTokenCache) return sessionTokenCache;
  try {
    sessionTokenCache = sessionStorage.getItem(TOKEN_STORAGE_KEY) ?? "";
  } catch {
    sessionTokenCache = "";
  }
  return sessionTokenCache;
}

async function httpInvoke(name, args) {
  let response;
  try {
    response = await fetch(`/invoke/${encodeURIComponent(name)}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${sessionToken()}` },
      body: JSON.stringify(args ?? {}),
      credentials: "omit",
      cache: "no-store",
      redirect: "error",
    });
  } catch {
    throw new Unreachable();
  }
  if (response.status === 200) return response.json();
  if (response.status === 401) throw new SessionRefused();
  if (response.status === 400) {
    const text = await response.json().catch(() => null);
    throw typeof text === "string" ? text : "Bad request";
  }
  throw `Request refused (${response.status})`;
}

export function invoke(name, args = {}) {
  if (inWindow()) return window.tolvaneBridge.invoke(name, args);
  return httpInvoke(name, args);
}

// Taken as the page loads rather than at its first command, so that the token is off the address bar at once.
sessionToken();
