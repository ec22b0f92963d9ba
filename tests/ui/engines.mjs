// The page in both engines a user may bring: Chromium and Firefox ESR, each driven through puppeteer-core (Firefox
// over WebDriver BiDi; Playwright's Firefox is a build of its own). The main flows, the language switch and the
// layout at both sizes in each, and the page as a browser on another machine meets it (--ui) next to the page in
// the window (its injected bridge, stood in for here). Run by scripts/test_ui.sh inside its network namespace.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import puppeteer from "puppeteer-core";

import { SHOTS, SIZES, cleanups, startBridge, startFixture as startFixtureWith, until } from "./harness.mjs";
import { LOCALES, MESSAGES } from "./page_texts.mjs";
import { SERVICE_HOST } from "../../ui/build-info.js";
import { asPlatform, windowBridge } from "./stand_ins.mjs";

const MAC = "https://dl.example.invalid/tolvane-9.dmg";
const WIN = "https://dl.example.invalid/tolvane-9.msi";

const ENGINES = {
  chromium: () =>
    puppeteer.launch({
      browser: "chrome",
      executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
      headless: true,
      args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--lang=en-US", "--disable-background-networking",
             "--disable-component-update", "--disable-sync"],
    }),
  firefox: () =>
    puppeteer.launch({
      browser: "firefox",
      executablePath: process.env.FIREFOX ?? "/usr/bin/firefox-esr",
      headless: true,
      extraPrefsFirefox: { "intl.accept_languages": "en-US", "network.captive-portal-service.enabled": false },
    }),
};

// ---- the program and its outside world

// The fixture with an update manifest of its own, an old version unless a test gives one.
const startFixture = (manifest = { version: "0.0.1" }) => startFixtureWith(["--manifest", JSON.stringify(manifest)]);

// ---- pages

// Every command the page sends, by name, whichever way it goes.
function watch() {
  window.invoked = [];
  const fetched = window.fetch;
  window.fetch = (url, options) => {
    const at = String(url).indexOf("/invoke/");
    if (at >= 0) window.invoked.push(String(url).slice(at + "/invoke/".length));
    return fetched(url, options);
  };
}

function pages(engine) {
  let browser;
  before(async () => {
    browser = await ENGINES[engine]();
    fs.mkdirSync(SHOTS, { recursive: true });
  });
  after(async () => {
    await browser?.close();
  });

  // A page in a context of its own that records script errors and requests to any other origin.
  return async (bridge, { inWindow = false, platform, viewport = { width: 440, height: 640 }, withToken = true } = {}) => {
    const context = await browser.createBrowserContext();
    cleanups.push(() => context.close());
    const page = await context.newPage();
    const trouble = [];
    page.on("pageerror", (e) => trouble.push(`page error: ${e.message}`));
    page.on("request", (r) => {
      if (!r.url().startsWith(bridge.origin) && !r.url().startsWith("data:")) trouble.push(`foreign request: ${r.url()}`);
    });
    await page.setViewport(viewport);
    await page.evaluateOnNewDocument(watch);
    if (platform) await page.evaluateOnNewDocument(asPlatform, platform);
    if (inWindow) await page.evaluateOnNewDocument(windowBridge);
    await page.goto(withToken ? bridge.address : bridge.address.replace(/#.*/, ""));
    if (withToken) await page.waitForFunction(() => document.getElementById("app-version").textContent !== "");
    return { page, trouble };
  };
}

const text = (page, selector) => page.$eval(selector, (e) => e.textContent);
const shown = (page, selector) => page.$eval(selector, (e) => e.checkVisibility());
const invoked = (page, name) => page.evaluate((n) => window.invoked.filter((i) => i === n).length, name);

async function waitPill(page, mode, label) {
  await page.waitForFunction(
    (m, l) =>
      document.getElementById("status-pill").className === `status-pill ${m}` &&
      document.getElementById("status-text").textContent === l,
    { timeout: 10_000 },
    mode,
    label,
  );
}

async function chooseLanguage(page, id) {
  await page.click("#lang-trigger");
  await page.click(`#lang-menu [data-locale="${id}"]`);
  await page.waitForFunction((l) => document.documentElement.lang === l, {}, id);
}

// Texts that leave their box, and a page that scrolls as a whole.
async function overflows(page, where) {
  return page.evaluate((where) => {
    const found = [];
    const selectors = [".btn", ".switcher-trigger", ".switcher-label", "#status-pill", "#status-text", ".panel-title",
                       ".key-label", ".brand-subtitle", ".brand-title", ".printer-name", ".update-detail", ".relay-line"];
    for (const s of selectors)
      for (const el of document.querySelectorAll(s)) {
        if (!el.checkVisibility()) continue;
        if (el.scrollWidth > el.clientWidth + 0.5 || el.scrollHeight > el.clientHeight + 1)
          found.push(`${where}: ${s} "${el.textContent.trim()}" ${el.scrollWidth}>${el.clientWidth}`);
      }
    const root = document.scrollingElement;
    if (root.scrollHeight > innerHeight || root.scrollWidth > innerWidth)
      found.push(`${where}: the page scrolls (${root.scrollWidth}×${root.scrollHeight})`);
    return found;
  }, where);
}

for (const engine of Object.keys(ENGINES)) describe(engine, () => {
  const openPage = pages(engine);

  describe(`${engine}: main flows`, () => {

    test("key, printer, start and stop; the language switch re-labels all of it", async () => {
      const fixture = await startFixture();
      const bridge = await startBridge(fixture, { printers: [`127.0.0.1:${fixture.printer_port}`] });
      const { page, trouble } = await openPage(bridge);
      await page.waitForSelector(".printer-item");
      assert.equal(await text(page, ".printer-name"), "Printer at 127.0.0.1");
      assert.equal(await page.$eval("#btn-start", (b) => b.disabled), true, "no key, no printer");
      await page.type("#cfg-token", "tb_engines-key-0001");
      await page.click("#btn-save");
      await page.waitForFunction(() => document.getElementById("key-status").textContent === "Key saved");
      await page.click(".printer-check");
      await page.waitForFunction(() => !document.getElementById("btn-start").disabled);
      await page.click("#btn-start");
      await waitPill(page, "online", "Bridge active");
      await page.waitForSelector(".relay-line");

      await chooseLanguage(page, "de");
      const de = MESSAGES.de;
      await waitPill(page, "online", de["status.online"]);
      const seen = await page.evaluate(() => [...document.querySelectorAll("[data-i18n]")]
        .filter((e) => e.checkVisibility()).map((e) => [e.dataset.i18n, e.textContent]));
      for (const [key, shownText] of seen) assert.equal(shownText, de[key], key);
      assert.equal(await page.title(), "Tolvane Bridge");
      assert.match(await text(page, ".relay-line"), new RegExp(`^MQTT :\\d+ · ${de["relay.camera"]} :\\d+`));
      assert.equal(await text(page, ".printer-name"), "Drucker unter 127.0.0.1");
      assert.equal(await text(page, ".printer-sub"), `127.0.0.1 · ${de["printer.unknownModel"]}`);

      await page.click("#btn-stop");
      await waitPill(page, "offline", de["status.offline"]);
      assert.equal(await page.$$eval(".relay-line", (l) => l.length), 0);
      assert.deepEqual(trouble, []);
    });

    test("layout: every language at 400 × 520 and 440 × 640, no text leaves its box, the page never scrolls", async () => {
      const manifest = { version: "0.2.0-rc.1", branch: "beta", notes: "Faster scans, steadier relays" };
      const fixture = await startFixture(manifest);
      const printers = Array.from({ length: 20 }, (_, i) => `127.0.0.${i + 1}`);
      const bridge = await startBridge(fixture, { key: "tb_engines-layout-2", printers, select: "all" });
      const { page, trouble } = await openPage(bridge);
      await page.waitForSelector("#update-banner:not(.hidden)");
      await page.click("#btn-start");
      await waitPill(page, "online", "Bridge active");
      const problems = [];
      for (const { id } of LOCALES) {
        await chooseLanguage(page, id);
        for (const [width, height] of SIZES) {
          await page.setViewport({ width, height });
          await page.screenshot({ path: path.join(SHOTS, `${engine}-${id}-${width}x${height}.png`) });
          problems.push(...(await overflows(page, `${id} ${width}×${height}`)));
          await page.evaluate(() => document.getElementById("app").scrollTo(0, 1e6));
          await page.screenshot({ path: path.join(SHOTS, `${engine}-${id}-${width}x${height}-end.png`) });
          await page.evaluate(() => document.getElementById("app").scrollTo(0, 0));
        }
      }
      assert.deepEqual(problems, []);
      assert.deepEqual(trouble, []);
    });
  });

  describe(`${engine}: a browser elsewhere, and the window`, () => {

    test("the desktop session's switch and tray note show in the window only; a browser never asks for them", async () => {
      const fixture = await startFixture();
      const bridge = await startBridge(fixture);
      const entry = path.join(bridge.home, ".config", "autostart", "tolvane-bridge.desktop");

      const browserPage = await openPage(bridge);
      await browserPage.page.waitForFunction(() => window.invoked.includes("get_status"));
      assert.equal(await shown(browserPage.page, "#autostart-row"), false);
      assert.equal(await shown(browserPage.page, "#footer-tray"), false);
      assert.equal(await invoked(browserPage.page, "get_autostart"), 0);

      const windowPage = await openPage(bridge, { inWindow: true });
      const { page } = windowPage;
      await page.waitForSelector("#autostart-row:not(.hidden)");
      assert.equal(await text(page, "#footer-tray"), MESSAGES.en["footer.tray"]);
      assert.equal(await shown(page, "#footer-tray"), true);
      await page.click("#autostart");
      await until(() => fs.existsSync(entry), "the autostart entry");
      assert.deepEqual([...browserPage.trouble, ...windowPage.trouble], []);
    });

    test("dashboard and download: links with no opener in a browser, the system's opener in the window", async () => {
      const fixture = await startFixture({ version: "9.1.0", mac_url: MAC, win_url: WIN });
      const bridge = await startBridge(fixture);
      // A browser elsewhere: the dashboard option and Download are links its own tabs open.
      const inBrowser = await openPage(bridge, { platform: "MacIntel" });
      let page = inBrowser.page;
      await page.waitForSelector("#update-banner:not(.hidden)");
      const link = (selector, label) =>
        page.$eval(selector, (e, label) => [e.tagName, e.getAttribute("href"), e.target, e.rel, e.querySelector(label ?? "*")?.textContent ?? e.textContent],
                   label);
      assert.deepEqual(await link('#platform-menu [data-platform="dashboard"]', ".switcher-name"),
                       ["A", `https://${SERVICE_HOST}/dashboard`, "_blank", "noopener noreferrer", "Web dashboard"]);
      assert.deepEqual(await link("#btn-update"), ["A", MAC, "_blank", "noopener noreferrer", "Download"]);
      // A click follows the link (held back here, before the page's own handlers see it: this machine has no way
      // out) and sends no command.
      await page.evaluate(() => window.addEventListener("click", (e) => e.preventDefault(), true));
      await page.click("#platform-trigger");
      await page.click('#platform-menu [data-platform="dashboard"]');
      await page.click("#btn-update");
      await page.waitForFunction(() => document.getElementById("platform-menu").classList.contains("hidden"));
      assert.equal((await invoked(page, "open_dashboard")) + (await invoked(page, "open_update_url")), 0);
      assert.equal((await page.browserContext().pages()).length, 1, "no other tab");

      // The window on a Mac: buttons whose addresses go to the system's opener.
      const inWindow = await openPage(bridge, { inWindow: true, platform: "MacIntel" });
      page = inWindow.page;
      await page.waitForSelector("#update-banner:not(.hidden)");
      assert.equal(await page.$eval("#btn-update", (e) => e.tagName), "BUTTON");
      await page.click("#platform-trigger");
      await page.click('#platform-menu [data-platform="dashboard"]');
      await page.click("#btn-update");
      await page.waitForFunction(() => window.opened.length === 2);
      assert.deepEqual(await page.evaluate(() => window.opened), ["open_dashboard", MAC]);
      assert.deepEqual([...inBrowser.trouble, ...inWindow.trouble], []);
    });

    test("the update banner offers the download of the platform the page runs for, else the site", async () => {
      const both = await startBridge(await startFixture({ version: "9.1.0", mac_url: MAC, win_url: WIN }));
      const withUser = await startBridge(await startFixture({ version: "9.1.0", mac_url: "https://tolvane.example@dl.example.invalid/x.dmg" }));
      const cases = [
        // bridge, where the page runs, what the banner offers
        [both, { platform: "MacIntel" }, MAC],
        [both, { platform: "Win32" }, WIN],
        [both, { platform: "Linux x86_64" }, null],
        [both, { platform: "iPhone" }, null],
        [both, { platform: "Linux x86_64", inWindow: true }, null],
        [both, { platform: "Win32", inWindow: true }, WIN],
        // The core would not open it, and a browser gets no such link either.
        [withUser, { platform: "MacIntel" }, null],
      ];
      for (const [bridge, where, offered] of cases) {
        const how = JSON.stringify(where);
        const { page, trouble } = await openPage(bridge, where);
        await page.waitForSelector("#update-banner:not(.hidden)");
        const seen = await page.evaluate(() => {
          const site = document.querySelector("#update-banner-get a");
          return {
            download: document.getElementById("btn-update").checkVisibility(),
            host: document.getElementById("update-banner-site").checkVisibility() ? document.getElementById("update-banner-host").textContent : null,
            get: document.getElementById("update-banner-get").checkVisibility() ? document.getElementById("update-banner-get").textContent : null,
            site: site && [site.href, site.target, site.rel],
            href: document.getElementById("btn-update").getAttribute("href"),
          };
        });
        if (offered) {
          assert.deepEqual([seen.download, seen.host, seen.get], [true, new URL(offered).host, null], how);
          assert.equal(seen.href, where.inWindow ? null : offered, how);
        } else {
          assert.deepEqual([seen.download, seen.host, seen.get], [false, null, `Get it from ${SERVICE_HOST}`], how);
          assert.deepEqual(seen.site, [`https://${SERVICE_HOST}/`, "_blank", "noopener noreferrer"], how);
        }
        if (offered && where.inWindow) {
          await page.click("#btn-update");
          await page.waitForFunction(() => window.opened.length === 1);
          assert.deepEqual(await page.evaluate(() => window.opened), [offered], how);
        }
        assert.deepEqual(trouble, [], how);
      }
    });

    test("the program's English stand-ins read in the page's language: a refused session, a printer added by address", async () => {
      const fixture = await startFixture({ version: "9.1.0" });
      const bridge = await startBridge(fixture, { printers: ["127.0.0.9"] });
      const lost = await openPage(bridge, { withToken: false });
      await lost.page.waitForFunction(() => document.getElementById("bridge-msg").textContent !== "");
      assert.equal(await text(lost.page, "#bridge-msg"), MESSAGES.en["msg.sessionToken"]);
      for (const id of ["ja", "fr"]) {
        await chooseLanguage(lost.page, id);
        assert.equal(await text(lost.page, "#bridge-msg"), MESSAGES[id]["msg.sessionToken"], id);
      }

      const { page, trouble } = await openPage(bridge);
      await page.waitForSelector(".printer-item");
      for (const id of ["uk", "zh", "en"]) {
        await chooseLanguage(page, id);
        const m = MESSAGES[id];
        assert.deepEqual(
          await page.$eval(".printer-item", (row) => [row.querySelector(".printer-name").textContent,
                                                      row.querySelector(".printer-check").getAttribute("aria-label"),
                                                      row.querySelector(".printer-sub").textContent,
                                                      document.getElementById("update-banner-get").textContent]),
          [m["printer.at"].replace("{address}", "127.0.0.9"), m["printer.at"].replace("{address}", "127.0.0.9"),
           `127.0.0.9 · ${m["printer.unknownModel"]}`, m["update.getFrom"].replace("{site}", SERVICE_HOST)],
          id,
        );
      }
      assert.deepEqual(trouble, []);
    });
  });
});
