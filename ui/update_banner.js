// The version line and the banner that offers a newer version, from the core's update check at load and every few
// hours; the banner's button opens the download for this platform, or the banner names the service's site.
import { t } from "./i18n/index.js";
import { SERVICE_HOST } from "./build-info.js";
import { showFailure } from "./bridge_message.js";
import { $, outsideLink } from "./dom.js";
import { inWindow, invoke } from "./transport.js";

export const UPDATE_POLL_MS = 21_600_000;

let pendingUpdateUrl = null;

export async function checkForUpdates() {
  let update;
  try {
    update = await invoke("check_update");
  } catch {
    return;
  }
  $("app-version").textContent = `v${update.current_version}`;
  if (!update.update_available) return;
  pendingUpdateUrl = downloadFor(update, navigator);
  // Where the button leads, as the browser will see it.
  $("update-banner-host").textContent = pendingUpdateUrl ? new URL(pendingUpdateUrl).host : "";
  $("update-banner-site").hidden = !pendingUpdateUrl;
  $("update-banner-get").hidden = Boolean(pendingUpdateUrl);
  let detail = `v${update.latest_version ?? ""}`;
  if (update.branch) detail += ` (${update.branch})`;
  if (update.notes) detail += ` — ${update.notes}`;
  // The banner is a live region: an unchanged check every few hours must not be read out again.
  if ($("update-banner-detail").textContent !== detail) $("update-banner-detail").textContent = detail;
  const button = $("btn-update");
  button.classList.toggle("hidden", !pendingUpdateUrl);
  if (pendingUpdateUrl && !inWindow()) button.href = pendingUpdateUrl;
  $("update-banner").classList.remove("hidden");
}

// The download for the platform the page runs for: the browser's machine, which in the window is this program's.
// Only an https address without a user name or password is offered (the core opens no other); where there is
// none, the banner sends the user to the service's site.
export function downloadFor(update, { userAgentData, platform: navigatorPlatform } = {}) {
  const platform = userAgentData?.platform || navigatorPlatform || "";
  const address = /^mac/i.test(platform) ? update.mac_url : /^win/i.test(platform) ? update.win_url : null;
  if (!URL.canParse(address ?? "")) return null;
  const url = new URL(address);
  return url.protocol === "https:" && url.host !== "" && url.username === "" && url.password === "" ? address : null;
}

export function drawUpdateSite() {
  const [before, after] = t("update.getFrom").split("{site}");
  const link = outsideLink(`https://${SERVICE_HOST}`);
  link.textContent = SERVICE_HOST;
  $("update-banner-get").replaceChildren(before, link, after ?? "");
}

export function attachUpdateButton() {
  $("btn-update").addEventListener("click", async () => {
    if (!pendingUpdateUrl || !inWindow()) return;
    try {
      await invoke("open_update_url", { url: pendingUpdateUrl });
    } catch (error) {
      showFailure(error);
    }
  });
}
