// The page in Chromium against the real program in its --ui mode, with a real fake service, printer and
// update manifest (ui_fixture). One browser, one context per flow. Run by scripts/test_ui.sh, which puts the
// whole run in a network namespace of its own: the LAN scan and every connection stay on this machine.
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { chromium } from "playwright-core";

import { ROOT, SHOTS, SIZES, cleanups, startBridge, startFixture, until } from "./harness.mjs";
import { LOCALES, MESSAGES } from "./page_texts.mjs";
import { asPlatform, windowBridge } from "./stand_ins.mjs";

// A release with a long note: the update banner at its fullest.
const BETA_MANIFEST = { version: "0.2.0-rc.1", branch: "beta", mac_url: "https://example.invalid/dl", notes: "Faster scans, steadier relays" };
const AXE_SOURCE = fs.readFileSync(path.join(ROOT, "node_modules/axe-core/axe.min.js"), "utf8");

let browser;

before(async () => {
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    // launch() gives Chromium a new, empty profile of its own (it refuses --user-data-dir).
  });
  fs.mkdirSync(SHOTS, { recursive: true });
});

after(async () => {
  await browser?.close();
});

// ---- pages

// A page that records everything a flow must never see: script errors, dialogs (an injected alert), and
// requests to any other origin or with cookies. `inWindow` gives it a stand-in for the window's bridge, `platform`
// another platform than this machine's.
async function openPage(
  bridge,
  { locale = "en-US", viewport = { width: 440, height: 640 }, withToken = true, waitForVersion = withToken, bypassCSP = false,
    inWindow = false, platform } = {},
) {
  const context = await browser.newContext({ locale, viewport, bypassCSP });
  cleanups.push(() => context.close());
  if (inWindow) await context.addInitScript(windowBridge);
  if (platform) await context.addInitScript(asPlatform, platform);
  const page = await context.newPage();
  const trouble = [];
  const invokes = [];
  const answered = [];
  page.on("requestfinished", (r) => {
    if (r.url().includes("/invoke/")) answered.push(new URL(r.url()).pathname.slice("/invoke/".length));
  });
  page.on("pageerror", (e) => trouble.push(`page error: ${e.message}`));
  page.on("dialog", async (d) => {
    trouble.push(`dialog: ${d.message()}`);
    await d.dismiss();
  });
  // A command's rejection is a 400 answer, which Chromium also logs; any other failed load is trouble.
  page.on("console", (m) => {
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) trouble.push(`console: ${m.text()}`);
  });
  page.on("response", (r) => {
    if (r.status() >= 400 && !(r.status() === 400 && r.url().includes("/invoke/")) && withToken)
      trouble.push(`${r.status()}: ${r.url()}`);
  });
  // A reload aborts whatever command is still in flight (a poll, a saved language's refresh): that is the
  // browser's doing, not a failure of the page or the program.
  page.on("requestfailed", (r) => {
    if (r.failure()?.errorText !== "net::ERR_ABORTED") trouble.push(`failed: ${r.url()} ${r.failure()?.errorText}`);
  });
  page.on("request", (r) => {
    if (new URL(r.url()).origin !== bridge.origin) trouble.push(`foreign request: ${r.url()}`);
    const headers = r.headers();
    if (headers.cookie) trouble.push(`cookie sent: ${r.url()}`);
    if (r.url().includes("/invoke/")) invokes.push({ url: r.url(), headers });
  });
  await page.goto(withToken ? bridge.address : bridge.address.replace(/#.*/, ""));
  if (waitForVersion) await page.waitForFunction(() => document.getElementById("app-version").textContent !== "");
  const called = (name) => invokes.filter((i) => i.url.endsWith(`/invoke/${name}`)).length;
  const answers = (name) => answered.filter((n) => n === name).length;
  // Two more polls answered: whatever a poll rewrites has been rewritten by then.
  const twoPolls = async () => {
    const seen = answers("get_status");
    await until(() => answers("get_status") >= seen + 2, "two polls", 15_000);
  };
  return { page, context, trouble, invokes, called, answers, twoPolls };
}

const text = (page, selector) => page.locator(selector).textContent();

async function pill(page) {
  return page.evaluate(() => ({
    mode: document.getElementById("status-pill").className,
    text: document.getElementById("status-text").textContent,
  }));
}

async function buttons(page) {
  return page.evaluate(() => ({
    start: document.getElementById("btn-start").disabled ? "disabled" : "enabled",
    stop: document.getElementById("btn-stop").disabled ? "disabled" : "enabled",
  }));
}

async function waitPill(page, mode, label, timeout = 10_000) {
  await page.waitForFunction(
    ([m, l]) =>
      document.getElementById("status-pill").className === `status-pill ${m}` &&
      document.getElementById("status-text").textContent === l,
    [mode, label],
    { timeout },
  );
}

async function chooseLanguage(page, id) {
  await page.click("#lang-trigger");
  await page.click(`#lang-menu [data-locale="${id}"]`);
  await page.waitForFunction((l) => document.documentElement.lang === l, id);
}

// ---- flows

describe("page flows", () => {
  test("key: Start needs a key and a printer; a refused key, save, masked field, editing state, empty Save keeps the key", async () => {
    const fixture = await startFixture();
    const bridge = await startBridge(fixture, { printers: ["127.0.0.1:" + fixture.printer_port] });
    // axe-core styles what it measures: the page's own policy would refuse that.
    const { page, trouble, invokes, called } = await openPage(bridge, { bypassCSP: true });
    await page.evaluate(AXE_SOURCE);
    const start = page.locator("#btn-start");
    const field = page.locator("#cfg-token");
    const row = page.locator(".printer-item");
    const settle = () => page.evaluate(() => new Promise((r) => setTimeout(r, 400)));

    assert.ok(await start.isDisabled(), "no key, no printer");
    await row.click();
    await page.waitForFunction(() => document.querySelector(".printer-item.selected"));
    await settle();
    assert.ok(await start.isDisabled(), "a selected printer without a key cannot start");
    await row.locator("input").click();
    await page.waitForFunction(() => !document.querySelector(".printer-item.selected input:checked"));
    assert.equal(await field.getAttribute("type"), "password");

    // What the dashboard never issues is refused in the page's words, as an error at the field, and nothing is saved.
    await field.fill("tb_two words-0001");
    await page.click("#btn-save");
    await page.waitForFunction((t) => document.getElementById("key-error").textContent === t, MESSAGES.en["core.key_not_printable"]);
    assert.equal(bridge.config().bridge_token, "");
    assert.equal(await text(page, "#key-status"), "");
    assert.equal(await text(page, "#bridge-msg"), "", "not in the message line of the card above");
    // The field's edge turns red (after its transition).
    await page.waitForFunction(() => getComputedStyle(document.getElementById("cfg-token")).borderTopColor === "rgb(255, 122, 107)");
    assert.deepEqual(
      await page.evaluate(() => {
        const field = document.getElementById("cfg-token");
        const error = document.getElementById("key-error");
        return {
          invalid: field.getAttribute("aria-invalid"),
          describedBy: field.getAttribute("aria-describedby"),
          announced: error.getAttribute("role"),
          colour: getComputedStyle(error).color,
        };
      }),
      { invalid: "true", describedBy: "key-error", announced: "alert", colour: "rgb(255, 122, 107)" },
    );
    assert.deepEqual(await audit(page, "key refused"), []);
    await field.press("1");
    assert.equal(await text(page, "#key-error"), "", "typing again takes the error away");
    assert.equal(await field.getAttribute("aria-invalid"), null);

    const firstKey = "tb_first-key-0123456789";
    await field.fill(firstKey);
    await page.click("#btn-save");
    await page.waitForFunction(() => document.getElementById("cfg-token").classList.contains("masked"));
    assert.ok(await field.evaluate((f) => f.readOnly));
    const shown = await field.inputValue();
    assert.ok(shown.endsWith("…") && !shown.includes(firstKey), shown);
    assert.equal(await text(page, "#key-status"), "Key saved");
    assert.match(await text(page, "#bridge-msg"), /^Key saved/);
    assert.equal(bridge.config().bridge_token, firstKey);
    assert.ok(!(await page.content()).includes(firstKey), "the full key never reaches the page");
    await settle();
    assert.ok(await start.isDisabled(), "a key without a selected printer cannot start");

    await field.click();
    assert.equal(await field.evaluate((f) => f.readOnly), false);
    assert.equal(await field.getAttribute("type"), "password");
    assert.equal(await field.inputValue(), "");
    assert.equal(await field.getAttribute("placeholder"), MESSAGES.en["key.placeholderNew"]);
    assert.equal(await text(page, "#key-status"), "");

    await page.evaluate(() => (document.getElementById("bridge-msg").textContent = ""));
    const saves = called("save_config");
    await page.click("#btn-save");
    await page.waitForFunction(() => document.getElementById("cfg-token").readOnly);
    await settle();
    // The page claims no save of its own; a poll landing meanwhile may bring back the core's notice of the last one.
    assert.ok(["", "Key saved — select printer → Start bridge"].includes(await text(page, "#bridge-msg")),
      "an empty Save says nothing about saving");
    assert.equal(called("save_config"), saves, "an empty Save saves nothing");
    assert.equal(bridge.config().bridge_token, firstKey, "an empty Save keeps the key");
    assert.ok(await field.evaluate((f) => f.readOnly && f.classList.contains("masked")), "left untouched: masked again");
    assert.equal(await text(page, "#key-status"), "Key saved");

    await row.click();
    await page.waitForFunction(() => !document.getElementById("btn-start").disabled);
    assert.deepEqual(fixture.registrations(), [], "nothing started the bridge");
    for (const call of invokes) {
      assert.match(call.headers.authorization ?? "", /^Bearer [0-9a-f]{48}$/);
      assert.equal(call.headers["content-type"], "application/json");
    }
    assert.deepEqual(trouble, []);
  });

  test("a settings file that cannot be read: set aside, said once in the log and once on the page, in its language", async () => {
    const fixture = await startFixture();
    const bridge = await startBridge(fixture, { configText: '{"bridge_token": "tb_kept-key-0001", "locale": "de",}' });
    const warnings = bridge.out.seen.filter((l) => l.includes("cannot be read"));
    assert.equal(warnings.length, 1, bridge.out.seen.join("\n"));
    assert.ok(warnings[0].includes(path.join(bridge.configDir, "config.json.invalid")), warnings[0]);
    assert.match(fs.readFileSync(path.join(bridge.configDir, "config.json.invalid"), "utf8"), /tb_kept-key-0001/);

    // The language went with the file: the page starts in the defaults' English, and a switch re-renders the notice.
    const { page, trouble, twoPolls } = await openPage(bridge, { locale: "de-DE" });
    await page.waitForFunction((t) => document.getElementById("bridge-msg").textContent === t, MESSAGES.en["core.settings_set_aside"]);
    await chooseLanguage(page, "de");
    const notice = MESSAGES.de["core.settings_set_aside"];
    await page.waitForFunction((t) => document.getElementById("bridge-msg").textContent === t, notice);
    await twoPolls();
    assert.equal(await text(page, "#bridge-msg"), notice, "it stays until the user acts");
    await page.reload();
    await page.waitForFunction(() => document.getElementById("app-version").textContent !== "");
    await twoPolls();
    assert.notEqual(await text(page, "#bridge-msg"), notice, "said once");
    assert.deepEqual(trouble, []);
  });

  test("token: kept for the tab, gone from the address; a page without it says where to find it", async () => {
    const fixture = await startFixture();
    const bridge = await startBridge(fixture);
    const { page, trouble } = await openPage(bridge);
    assert.ok(!page.url().includes("token"), page.url());
    await page.reload();
    await page.waitForFunction(() => document.getElementById("app-version").textContent !== "");
    assert.equal(await text(page, "#bridge-msg"), "");
    assert.deepEqual(trouble, []);

    const lost = await openPage(bridge, { withToken: false });
    await lost.page.waitForFunction(() => document.getElementById("bridge-msg").textContent !== "");
    assert.match(await text(lost.page, "#bridge-msg"), /ui-token/);
    assert.equal((await text(lost.page, "#bridge-msg")).split("\n").length, 1);
  });

  test("no session (no token, or one the program no longer takes): the pill and the key field say so, every control is off", async () => {
    const fixture = await startFixture();
    const bridge = await startBridge(fixture, { key: "tb_session-key-0031", printers: ["127.0.0.1"], select: true });
    const look = (page) =>
      page.evaluate(() => {
        const $ = (id) => document.getElementById(id);
        return {
          pill: $("status-pill").className,
          pillText: $("status-text").textContent,
          live: ["btn-start", "btn-stop", "btn-scan", "btn-save", "cfg-token"].filter((id) => !$(id).disabled),
          liveBoxes: [...document.querySelectorAll(".printer-check")].filter((b) => !b.disabled).length,
          field: [$("cfg-token").value.endsWith("…") ? "the masked key" : $("cfg-token").value, $("cfg-token").placeholder,
            $("cfg-token").classList.contains("masked")],
          keyStatus: $("key-status").textContent,
          emptyHint: !$("empty-hint").classList.contains("hidden"),
        };
      });
    const off = (id) => ({
      pill: "status-pill expired",
      pillText: MESSAGES[id]["status.sessionExpired"],
      live: [],
      liveBoxes: 0,
      field: ["", MESSAGES[id]["key.sessionEnded"], false],
      keyStatus: "",
      emptyHint: false, // an empty list does not claim that no printer was found
    });

    // Opened without the token: in the browser's language (German here), since the saved one cannot be read.
    for (const [locale, id] of [["en-US", "en"], ["de-DE", "de"]]) {
      const { page } = await openPage(bridge, { withToken: false, locale });
      await waitPill(page, "expired", MESSAGES[id]["status.sessionExpired"]);
      assert.deepEqual(await look(page), off(id), id);
      assert.equal(await text(page, "#bridge-msg"), MESSAGES[id]["msg.sessionToken"]);
      await page.screenshot({ path: path.join(SHOTS, `session-ended-${id}.png`) });
    }

    // A tab whose token the program stops taking (it started again with a new one): the rows it showed go off
    // too, a click on one asks nothing, and everything is back with the session.
    const { page, trouble, called } = await openPage(bridge);
    await page.waitForFunction(() => !document.getElementById("btn-start").disabled);
    const refuse = (route) => route.fulfill({ status: 401, contentType: "application/json", body: '"missing or wrong token"' });
    await page.route("**/invoke/**", refuse);
    await waitPill(page, "expired", MESSAGES.en["status.sessionExpired"]);
    assert.deepEqual(await look(page), off("en"));
    const toggles = called("toggle_printer");
    await page.locator(".printer-name").click();
    assert.equal(called("toggle_printer"), toggles, "a row of an ended session asks nothing");
    await page.unroute("**/invoke/**", refuse);
    await page.waitForFunction(() => !document.getElementById("btn-start").disabled);
    assert.deepEqual(await look(page), {
      pill: "status-pill offline",
      pillText: MESSAGES.en["status.offline"],
      live: ["btn-start", "btn-scan", "btn-save", "cfg-token"],
      liveBoxes: 1,
      field: ["the masked key", MESSAGES.en["key.placeholder"], true],
      keyStatus: MESSAGES.en["key.saved"],
      emptyHint: false,
    });
    assert.deepEqual(trouble.filter((t) => !t.startsWith("401:")), []);
  });

  test("scan: a single printer found is selected at once", async () => {
    const fixture = await startFixture();
    const bridge = await startBridge(fixture, { key: "tb_scan-key-0001", printers: ["127.0.0.1"] });
    const { page, trouble } = await openPage(bridge);
    assert.equal(await page.locator(".printer-item.selected").count(), 0);
    assert.ok(await page.locator("#btn-start").isDisabled());
    await page.click("#btn-scan");
    await page.waitForFunction(() => document.body.classList.contains("scanning"));
    assert.equal(await text(page, "#btn-scan"), "Scanning…");
    await page.waitForFunction(() => !document.body.classList.contains("scanning"), null, { timeout: 20_000 });
    assert.equal(await text(page, "#btn-scan"), "Scan LAN");
    assert.equal(await page.locator(".printer-item").count(), 1);
    assert.equal(await page.locator(".printer-item.selected input:checked").count(), 1);
    await page.waitForFunction(() => !document.getElementById("btn-start").disabled);
    assert.deepEqual(trouble, []);
  });

  test("printer rows: a click on the name or the box, or Space on the box, flips the printer once, in rows a scan drew too", async () => {
    const fixture = await startFixture();
    const bridge = await startBridge(fixture, { printers: ["127.0.0.1", "127.0.0.2:322"] });
    const { page, trouble, called, answers } = await openPage(bridge);
    const coreSelection = async () => (await bridge.invoke("get_printers")).body.map((p) => p.selected);
    // Each row as [ticked look, box checked].
    const shown = () =>
      page.$$eval(".printer-item", (rows) =>
        rows.map((r) => [r.classList.contains("selected"), r.querySelector(".printer-check").checked]),
      );
    const flips = [
      ["a click on the name", (row) => row.locator(".printer-name").click(), 0],
      ["a click on the box", (row) => row.locator(".printer-check").click(), 0],
      ["Space on the box", (row) => row.locator(".printer-check").press("Space"), 1],
    ];
    await page.locator(".printer-item").nth(1).waitFor();

    for (const drawn of ["at load", "by a scan"]) {
      if (drawn === "by a scan") {
        await page.$$eval(".printer-item", (rows) => rows.forEach((r) => (r.dataset.drawnBefore = "")));
        await page.click("#btn-scan");
        await page.waitForFunction(() => !document.body.classList.contains("scanning"), null, { timeout: 20_000 });
        assert.equal(await page.locator(".printer-item[data-drawn-before]").count(), 0, "the scan drew new rows");
        assert.equal(await page.locator(".printer-item").count(), 2);
      }
      for (const [how, flip, index] of flips) {
        const before = await coreSelection();
        const expected = before.map((selected, i) => (i === index ? !selected : selected));
        const asked = called("toggle_printer");
        await flip(page.locator(".printer-item").nth(index));
        await until(() => answers("toggle_printer") === asked + 1, `${how} (${drawn}) answered`);
        await page.waitForFunction((want) => {
          const rows = [...document.querySelectorAll(".printer-item")];
          return rows.every((r, i) => r.classList.contains("selected") === want[i]);
        }, expected);
        assert.deepEqual(await shown(), expected.map((e) => [e, e]), `${how} (${drawn}): row and box`);
        assert.deepEqual(await coreSelection(), expected, `${how} (${drawn}): the core's selection`);
        assert.equal(called("toggle_printer"), asked + 1, `${how} (${drawn}): one command`);
      }
    }
    assert.deepEqual(trouble, []);
  });

  test("start at login, in the window: the switch shows the entry, writes and removes it; a refused change is undone and said", async () => {
    const fixture = await startFixture();
    const bridge = await startBridge(fixture, { key: "tb_autostart-0001" });
    const entry = path.join(bridge.home, ".config", "autostart", "tolvane-bridge.desktop");
    const { page, trouble } = await openPage(bridge, { inWindow: true });
    const toggle = page.getByRole("switch", { name: "Start at login" });
    await toggle.waitFor();
    assert.equal(await toggle.isChecked(), false);
    await toggle.click();
    await page.waitForFunction(() => !document.getElementById("autostart").disabled);
    assert.ok(fs.readFileSync(entry, "utf8").includes(" --hidden\n"));
    await toggle.click();
    await page.waitForFunction(() => !document.getElementById("autostart").disabled);
    assert.equal(fs.existsSync(entry), false);

    // A file where the autostart folder belongs: the program cannot write the entry.
    fs.rmSync(path.dirname(entry), { recursive: true });
    fs.writeFileSync(path.dirname(entry), "");
    await toggle.click();
    await page.waitForFunction(() => !document.getElementById("autostart").disabled);
    assert.equal(await toggle.isChecked(), false);
    assert.match(await text(page, "#bridge-msg"), /autostart/);

    // A page opened later shows what the program finds.
    fs.rmSync(path.dirname(entry));
    assert.equal((await bridge.invoke("set_autostart", { enabled: true })).status, 200);
    const second = await openPage(bridge, { inWindow: true });
    await second.page.getByRole("switch", { name: "Start at login" }).waitFor();
    assert.equal(await second.page.getByRole("switch", { name: "Start at login" }).isChecked(), true);
    assert.deepEqual(trouble, []);
  });

  test("start: pill and relay ports; stop", async () => {
    const fixture = await startFixture();
    const key = "tb_start-key-0002";
    const bridge = await startBridge(fixture, { key, printers: ["127.0.0.1", "127.0.0.2:322"], select: "127.0.0.1" });
    const { page, trouble } = await openPage(bridge);
    assert.deepEqual(await pill(page), { mode: "status-pill offline", text: "Offline" });
    assert.ok(await page.locator("#btn-stop").isDisabled());
    await page.click("#btn-start");
    await waitPill(page, "online", "Bridge active");
    assert.equal(await text(page, "#relay-ports"), "MQTT :40000 · Camera :40001 (127.0.0.1)");
    assert.equal(await text(page, "#bridge-msg"), "Bridge active");
    assert.ok(await page.locator("#btn-start").isDisabled());
    assert.deepEqual(fixture.registrations(), [{ register: key, printers: 1 }]);
    if (process.env.TOLVANE_UI_README_SHOT) {
      // The README's picture of the page in a second language (scripts/test_ui.sh with this variable set).
      await page.click("#lang-trigger");
      await page.click('#lang-menu [data-locale="de"]');
      await page.mouse.move(0, 0);
      await page.screenshot({ path: process.env.TOLVANE_UI_README_SHOT });
      await page.click("#lang-trigger");
      await page.click('#lang-menu [data-locale="en"]');
    }

    await page.click("#btn-stop");
    await waitPill(page, "offline", "Offline");
    assert.equal(await text(page, "#relay-ports"), "");
    assert.equal(await text(page, "#bridge-msg"), "Stopped");
    assert.ok(await page.locator("#btn-stop").isDisabled());
    assert.ok(!(await page.locator("#btn-start").isDisabled()));
    assert.deepEqual(trouble, []);
  });

  test("each printer's link: words and a dot per row, the pill counts the unreachable, a hostile reason stays text", async () => {
    const fixture = await startFixture();
    const addresses = ["127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"];
    const bridge = await startBridge(fixture, { key: "tb_health-key-0021", printers: addresses, select: true });
    const { page, trouble } = await openPage(bridge);
    const ids = addresses.map((ip) => `manual-${ip}`);
    const since = Date.UTC(2026, 11, 17, 10, 42) / 1000;
    const hostile = '<img src=x onerror="window.__pwned=1"> {time}';
    const health = [
      { id: ids[0], ip: addresses[0], link: "reachable", detail: "", since, streams: 2, bytes_to_printer: 10, bytes_from_printer: 20 },
      { id: ids[1], ip: addresses[1], link: "unreachable", detail: hostile, since, streams: 0, bytes_to_printer: 0, bytes_from_printer: 0 },
      { id: ids[2], ip: addresses[2], link: "not_reading", detail: "stream 3 closed", since, streams: 0, bytes_to_printer: 5, bytes_from_printer: 0 },
      { id: ids[3], ip: addresses[3], link: "unknown", detail: "", since: 0, streams: 0, bytes_to_printer: 0, bytes_from_printer: 0 },
    ];
    const asked = [];
    await page.route("**/invoke/get_printer_health", (route) => {
      asked.push(Date.now());
      return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(health) });
    });
    const rows = () =>
      page.evaluate(() =>
        [...document.querySelectorAll(".printer-item")].map((row) => {
          const line = row.querySelector(".printer-health");
          return line ? `${line.className}: ${line.textContent}` : "";
        }),
      );
    await page.waitForFunction(() => document.querySelectorAll(".printer-item").length === 4);
    assert.equal(asked.length, 0, "nothing is read while the bridge is stopped");
    assert.deepEqual(await rows(), ["", "", "", ""]);

    await page.click("#btn-start");
    const time = await page.evaluate((s) => new Date(s * 1000).toLocaleTimeString("en", { hour: "2-digit", minute: "2-digit" }), since);
    const expected = [
      "printer-health reachable: 2 streams",
      `printer-health unreachable: Not reachable — ${hostile} (${time})`,
      "printer-health not-reading: Not reading — stream closed",
      "printer-health unknown: Checking…",
    ];
    await page.waitForFunction((e) => {
      const shown = [...document.querySelectorAll(".printer-health")].map((l) => `${l.className}: ${l.textContent}`);
      return JSON.stringify(shown) === JSON.stringify(e);
    }, expected).catch(async () => assert.deepEqual(await rows(), expected));
    await waitPill(page, "online noted", "Bridge active · 2 of 4 not reachable");
    assert.equal(await page.evaluate(() => document.querySelectorAll(".printer-health img").length + (window.__pwned ?? 0)), 0);
    if (process.env.TOLVANE_UI_HEALTH_SHOT) {
      // The README's picture, with a reason as the system gives it and room for the four rows.
      health[1].detail = "Connection refused";
      await page.waitForFunction(() => document.querySelector(".printer-health.unreachable").textContent.includes("refused"));
      await page.evaluate(() => (document.getElementById("printer-list").style.maxHeight = "none"));
      await page.locator(".printers-panel").screenshot({ path: process.env.TOLVANE_UI_HEALTH_SHOT });
    }

    // The words follow the language; the count picks the language's plural form.
    health[0].streams = 5;
    await page.click("#lang-trigger");
    await page.click('#lang-menu [data-locale="ru"]');
    await page.waitForFunction(() => document.querySelector(".printer-health.reachable")?.textContent === "5 потоков");
    assert.equal(await text(page, ".printer-health.not-reading"), MESSAGES.ru["health.notReading"]);
    await waitPill(page, "online noted", `${MESSAGES.ru["status.online"]} · недоступно: 2 из 4`);

    // A printer unticked while the bridge runs says nothing; all reachable again, the pill is plain.
    for (const h of health) h.link = "reachable";
    await page.click(`.printer-item[data-printer-id="${ids[3]}"] .printer-check`);
    await waitPill(page, "online", MESSAGES.ru["status.online"]);
    assert.equal((await rows())[3], "");

    await page.click("#btn-stop");
    await waitPill(page, "offline", MESSAGES.ru["status.offline"]);
    assert.deepEqual(await rows(), ["", "", "", ""]);
    assert.deepEqual(trouble, []);
  });

  test("a new key while running reconnects with it", async () => {
    const fixture = await startFixture();
    const bridge = await startBridge(fixture, { key: "tb_old-key-0003", printers: ["127.0.0.1"], select: true });
    const { page, trouble } = await openPage(bridge, { locale: "fr-FR" });
    await page.click("#btn-start");
    await waitPill(page, "online", "Bridge active");
    await page.locator("#cfg-token").click();
    await page.locator("#cfg-token").fill("tb_new-key-0004");
    await page.locator("#cfg-token").press("Enter");
    await fixture.out.until(() => fixture.registrations().length >= 2, "the registration with the new key").catch(
      async (e) => assert.fail(`${e.message}\npage: ${await text(page, "#bridge-msg")}\nbridge: ${bridge.out.seen.join("\n")}`),
    );
    assert.deepEqual(fixture.registrations().map((r) => r.register), ["tb_old-key-0003", "tb_new-key-0004"]);
    await page.waitForFunction(() =>
      ["Bridge active", "Tunnel reconnected"].includes(document.getElementById("bridge-msg").textContent),
    );
    await waitPill(page, "online", "Bridge active");
    assert.ok(await page.locator("#cfg-token").evaluate((f) => f.readOnly && f.classList.contains("masked")));
    assert.deepEqual(trouble, []);
  });

  test("a start that fails: Start shows the core's text, the reconnect after a new key drops its 'Error: '; no answer reads in the page's words", async () => {
    const fixture = await startFixture();
    const bridge = await startBridge(fixture, { key: "tb_fail-key-0015", printers: ["127.0.0.1"], select: true });
    const { page, trouble, called, twoPolls } = await openPage(bridge);
    await page.waitForFunction(() => !document.getElementById("btn-start").disabled);
    const refused = (route) =>
      route.fulfill({ status: 400, contentType: "application/json", body: JSON.stringify("Error: refused on port 1990 (test)") });
    const unanswered = (route) => route.abort("aborted");
    const start = () => page.click("#btn-start");
    const newKey = async () => {
      await page.locator("#cfg-token").click();
      await page.locator("#cfg-token").fill("tb_fail-key-0016");
      await page.locator("#cfg-token").press("Enter");
    };
    const cases = [
      ["Start", start, refused, "Error: refused on port 1990 (test)"],
      ["a new key", newKey, refused, "refused on port 1990 (test)"],
      ["Start", start, unanswered, MESSAGES.en["status.unreachable"]],
      ["a new key", newKey, unanswered, MESSAGES.en["status.unreachable"]],
    ];
    for (const [how, act, answer, shown] of cases) {
      const asked = called("start_bridge");
      await page.evaluate(() => (document.getElementById("bridge-msg").textContent = ""));
      await page.route("**/invoke/start_bridge", answer);
      await act();
      await page.waitForFunction((m) => document.getElementById("bridge-msg").textContent === m, shown).catch(
        async () => assert.fail(`${how}: shows ${JSON.stringify(await text(page, "#bridge-msg"))}, not ${JSON.stringify(shown)}`),
      );
      assert.equal(called("start_bridge"), asked + 1, how);
      // The failure stays until the core says something new: a saved key's notice is not news.
      await twoPolls();
      assert.equal(await text(page, "#bridge-msg"), shown, `${how}: after two polls`);
      await page.unroute("**/invoke/start_bridge");
    }
    assert.deepEqual(fixture.registrations(), [], "nothing reached the service");
    assert.deepEqual(trouble, []);
  });

  test("update banner with a download address", async () => {
    const manifest = { version: "9.1.0", branch: "beta", mac_url: "https://dl.example.invalid/dl", notes: "<b>faster</b>" };
    const fixture = await startFixture(["--manifest", JSON.stringify(manifest)]);
    const bridge = await startBridge(fixture);
    const { page, trouble } = await openPage(bridge, { platform: "MacIntel" });
    await page.waitForSelector("#update-banner:not(.hidden)");
    assert.equal(await text(page, "#update-banner-detail"), "v9.1.0 (beta) — <b>faster</b>");
    assert.equal(await text(page, "#update-banner-site"), "From dl.example.invalid");
    assert.equal(await page.locator("#update-banner b").count(), 0);
    assert.equal(await text(page, "#btn-update"), "Download");
    assert.ok(await page.locator("#btn-update").isVisible());
    assert.equal(await text(page, "#app-version"), "v0.1.0");
    assert.deepEqual(trouble, []);
  });

  test("the page's own fonts are in use: Inter, Space Grotesk and JetBrains Mono, from its own files", async () => {
    const fixture = await startFixture();
    const bridge = await startBridge(fixture);
    const { page, trouble } = await openPage(bridge);
    const loaded = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family.replace(/["']/g, ""));
    });
    for (const family of ["Inter", "Space Grotesk", "JetBrains Mono"]) assert.ok(loaded.includes(family), `${family} not loaded: ${loaded}`);
    assert.deepEqual(trouble, []);
  });

  test("update banner without a download address", async () => {
    const fixture = await startFixture(["--manifest", JSON.stringify({ version: "9.1.0" })]);
    const bridge = await startBridge(fixture);
    const { page, trouble } = await openPage(bridge);
    await page.waitForSelector("#update-banner:not(.hidden)");
    assert.equal(await text(page, "#update-banner-detail"), "v9.1.0");
    assert.ok(await page.locator("#update-banner-site").isHidden());
    assert.ok(await page.locator("#btn-update").isHidden());
    assert.equal(await text(page, "#update-banner-get"), "Get it from bridge.tolvane.app");
    assert.deepEqual(trouble, []);
  });

  test("language switch re-labels everything and the title, without a reload; the choice is saved", async () => {
    const fixture = await startFixture(["--manifest", JSON.stringify({ version: "9.1.0" })]);
    const bridge = await startBridge(fixture);
    const { page, trouble } = await openPage(bridge);
    await page.waitForSelector("#update-banner:not(.hidden)");
    await page.evaluate(() => (window.stillTheSamePage = true));
    const host = await page.evaluate(async () => (await import("/build-info.js")).SERVICE_HOST);

    await page.click("#lang-trigger");
    assert.ok(await page.locator("#lang-menu").isVisible());
    assert.equal(await page.locator("#lang-menu .switcher-option").count(), LOCALES.length);
    await page.click('#lang-menu [data-locale="de"]');
    assert.ok(await page.locator("#lang-menu").isHidden());

    const de = MESSAGES.de;
    const seen = await page.evaluate(() => ({
      texts: [...document.querySelectorAll("[data-i18n]")].map((e) => [e.dataset.i18n, e.textContent]),
      placeholder: document.getElementById("cfg-token").placeholder,
      hint: document.querySelector("[data-i18n-html]").innerHTML,
      code: document.getElementById("lang-current-code").textContent,
      label: document.getElementById("lang-current-label").textContent,
      platform: document.getElementById("platform-label").textContent,
      title: document.title,
      lang: document.documentElement.lang,
      same: window.stillTheSamePage === true,
    }));
    assert.ok(seen.same, "no reload");
    for (const [key, shown] of seen.texts) assert.equal(shown, de[key], key);
    assert.equal(await text(page, "#update-banner-get"), de["update.getFrom"].replace("{site}", host));
    assert.equal(seen.placeholder, de["key.placeholder"]);
    assert.equal(seen.hint, de["key.hint"].replace("{host}", `<strong>${host}</strong>`));
    assert.deepEqual([seen.code, seen.label, seen.platform, seen.title, seen.lang], ["DE", "Deutsch", "Bridge-App", "Tolvane Bridge", "de"]);

    await page.click("#lang-trigger");
    assert.equal(await page.locator('#lang-menu [aria-selected="true"]').getAttribute("data-locale"), "de");
    await page.keyboard.press("Escape");
    assert.ok(await page.locator("#lang-menu").isHidden());
    assert.equal(bridge.config().locale, "de");

    await page.reload();
    await page.waitForFunction(() => document.documentElement.lang === "de");
    assert.equal(await text(page, "#btn-start"), de["actions.start"]);
    assert.deepEqual(trouble, []);
  });

  test("a German browser with no saved language starts in German", async () => {
    const fixture = await startFixture();
    const bridge = await startBridge(fixture, { locale: "" });
    const { page, trouble } = await openPage(bridge, { locale: "de-DE" });
    assert.equal(await page.evaluate(() => document.documentElement.lang), "de");
    assert.equal(await text(page, "#btn-start"), "Bridge starten");
    assert.equal(await text(page, "#status-text"), "Offline");
    assert.equal(await text(page, "#lang-current-label"), "Deutsch");
    assert.deepEqual(trouble, []);
  });

  test("outside texts with markup show literally and run nothing", async () => {
    const printerName = "<img src=x onerror=alert(1)>";
    const serviceError = '<img src=y onerror="alert(2)"><b>denied</b> & "quoted"';
    const fixture = await startFixture([
      "--ssdp-name", printerName, "--ssdp-model", "<i>X1</i>", "--reject", serviceError,
    ]);
    const bridge = await startBridge(fixture, { key: "tb_markup-key-0005" });
    const { page, trouble } = await openPage(bridge);
    await page.click("#btn-scan");
    await page.waitForFunction(() => document.querySelector(".printer-item.selected"), null, { timeout: 20_000 });
    assert.equal(await text(page, ".printer-name"), printerName);
    assert.match(await text(page, ".printer-sub"), /^10\.77\.0\.50 · <i>X1<\/i> · 01P00UITEST0$/);
    await page.waitForFunction(() => !document.getElementById("btn-start").disabled);
    await page.click("#btn-start");
    // The start's own failure may show first; the refusal, with the page's lead-in, follows with the core's status.
    const refusal = `${MESSAGES.en["status.refusedLead"]} ${serviceError}`;
    await page.waitForFunction((t) => document.getElementById("bridge-msg").textContent === t, refusal, { timeout: 15_000 })
      .catch(async () => assert.equal(await text(page, "#bridge-msg"), refusal));
    assert.equal(await page.locator("#app img").count(), 1, "only the logo");
    assert.equal(await page.locator("#app b, #app i").count(), 0);
    await page.waitForTimeout(500);
    assert.deepEqual(trouble, []);
  });
});

// ---- the page shows what the core knows

describe("the page follows the core", () => {
  test("start-up scan: the printer it finds and ticks shows ticked, with no click", async () => {
    // The fixture announces one printer by SSDP from this namespace's LAN address; the start-up scan hears it.
    const fixture = await startFixture(["--ssdp-name", "Startup Printer"]);
    const bridge = await startBridge(fixture, { key: "tb_startup-key-0007", scan: true });
    const { page, trouble, called } = await openPage(bridge);
    await page.waitForFunction(() => document.querySelector(".printer-item.selected input:checked"), null, {
      timeout: 20_000,
    });
    assert.equal(await text(page, ".printer-name"), "Startup Printer");
    await page.waitForFunction(() => !document.getElementById("btn-start").disabled);
    assert.ok(await page.locator("#empty-hint").isHidden());
    assert.equal(called("scan_printers") + called("toggle_printer"), 0, "the core did it all");
    assert.deepEqual(trouble, []);
  });

  test("the service goes away while the bridge runs: connecting, Stop stays, no relay ports, in any language", async () => {
    const fixture = await startFixture();
    const bridge = await startBridge(fixture, { key: "tb_lost-key-0008", printers: ["127.0.0.1"], select: true });
    const { page, trouble } = await openPage(bridge);
    await page.click("#btn-start");
    await waitPill(page, "online", "Bridge active");
    assert.notEqual(await text(page, "#relay-ports"), "");

    fixture.stop();
    await waitPill(page, "connecting", "Connecting…");
    assert.deepEqual(await buttons(page), { start: "disabled", stop: "enabled" });
    assert.equal(await text(page, "#relay-ports"), "");
    for (const id of ["de", "ja", "ru"]) {
      await page.click("#lang-trigger");
      await page.click(`#lang-menu [data-locale="${id}"]`);
      await waitPill(page, "connecting", MESSAGES[id]["status.connecting"]);
      assert.deepEqual(await buttons(page), { start: "disabled", stop: "enabled" }, id);
    }
    await page.click("#btn-stop");
    await waitPill(page, "offline", MESSAGES.ru["status.offline"]);
    assert.deepEqual(trouble, []);
  });

  test("the service refuses the bridge: its own pill, Stop stays, the reason after the page's lead-in as inert text, in two languages", async () => {
    const reason = "invalid bridge key <img src=x onerror=alert(1)>";
    const fixture = await startFixture(["--reject", reason]);
    const bridge = await startBridge(fixture, { key: "tb_refused-key-0016", printers: ["127.0.0.1"], select: true });
    // Without the page's policy, markup that slipped in would also run (and raise a dialog); axe needs it off too.
    const { page, trouble, twoPolls, answers } = await openPage(bridge, { bypassCSP: true });
    await page.evaluate(AXE_SOURCE);
    // The start fails with the refusal's text; its answer held back until polls have seen the refusal, so that
    // the failure lands on a status text the page already knows.
    await page.route("**/invoke/start_bridge", async (route) => {
      const answer = await route.fetch();
      await twoPolls();
      await route.fulfill({ response: answer });
    });
    await page.click("#btn-start");
    await until(() => answers("start_bridge") === 1, "the start's answer", 20_000);

    const problems = [];
    for (const id of ["en", "ja"]) {
      if (id !== "en") await chooseLanguage(page, id);
      const texts = MESSAGES[id];
      await waitPill(page, "refused", texts["status.refused"], 15_000);
      const shown = `${texts["status.refusedLead"]} ${reason}`;
      await page.waitForFunction((m) => document.getElementById("bridge-msg").textContent === m, shown).catch(
        async () => assert.fail(`${id}: shows ${JSON.stringify(await text(page, "#bridge-msg"))}`),
      );
      assert.deepEqual(await buttons(page), { start: "disabled", stop: "enabled" }, id);
      assert.deepEqual(
        await page.$$eval("#bridge-msg *", (els) => els.map((e) => [e.localName, e.textContent])),
        [["span", texts["status.refusedLead"]], ["bdi", reason]],
        `${id}: the lead-in and the reason, and no element made from the reason`,
      );
      assert.equal(await page.locator("#app img").count(), 1, "only the logo");
      assert.equal(await text(page, "#relay-ports"), "");
      await page.waitForFunction((t) => document.querySelector(".printer-health")?.textContent === t, texts["health.notChecked"]).catch(
        async () => assert.fail(`${id}: the row says ${JSON.stringify(await text(page, ".printer-item"))}`),
      );
      problems.push(...(await audit(page, `refused ${id}`)));
    }
    await twoPolls();
    assert.equal(fixture.registrations().length, 1, "a refusal is not retried");

    await page.click("#btn-stop");
    await waitPill(page, "offline", MESSAGES.ja["status.offline"]);
    assert.equal(await page.locator("#bridge-msg .msg-lead").count(), 0, "the lead-in goes with the refusal");
    assert.deepEqual(problems, []);
    assert.deepEqual(trouble, []);
  });

  test("polling starts at once: an update address that does not answer holds nothing up", async () => {
    const held = [];
    const silent = net.createServer((socket) => held.push(socket));
    await new Promise((resolve) => silent.listen(0, "127.0.0.1", resolve));
    cleanups.push(() => new Promise((resolve) => {
      for (const socket of held) socket.destroy();
      silent.close(resolve);
    }));
    const fixture = await startFixture();
    const updateUrl = `http://127.0.0.1:${silent.address().port}/api/bridge/update`;
    const bridge = await startBridge(fixture, { key: "tb_slow-update-0009", printers: ["127.0.0.1"], updateUrl });
    const { page, trouble, answers } = await openPage(bridge, { waitForVersion: false });
    await until(() => answers("get_status") >= 2, "two polls", 20_000);
    assert.equal(answers("check_update"), 0, "the update check is still waiting for its address");
    assert.equal(held.length, 1, "the update check did reach the silent address");
    assert.equal(await page.locator(".printer-item").count(), 1);
    assert.deepEqual(trouble, []);
  });

  test("the message line: written only when its text changes; a scan failure stays until the core's text changes", async () => {
    const fixture = await startFixture();
    // No key: the core's start-up step leaves its prompt to paste one, and runs no scan.
    const bridge = await startBridge(fixture, { scan: true });
    const { page, trouble, twoPolls } = await openPage(bridge);
    await page.waitForFunction(
      (prompt) => document.getElementById("bridge-msg").textContent === prompt,
      MESSAGES.en["core.paste_key_then_save"],
    );
    await page.evaluate(() => {
      window.liveWrites = [];
      const observer = new MutationObserver((records) =>
        window.liveWrites.push(...records.map((r) => r.target.parentElement?.id || r.target.id)),
      );
      for (const id of ["bridge-msg", "status-text", "update-banner"])
        observer.observe(document.getElementById(id), { childList: true, characterData: true, subtree: true });
    });
    await twoPolls();
    assert.deepEqual(await page.evaluate(() => window.liveWrites), [], "live regions rewritten with the same text");

    const failure = "Receive timeout refused on port 1990 (test)";
    await page.route("**/invoke/scan_printers", (route) =>
      route.fulfill({ status: 400, contentType: "application/json", body: JSON.stringify(failure) }),
    );
    await page.click("#btn-scan");
    await page.waitForFunction((f) => document.getElementById("bridge-msg").textContent === f, failure);
    await twoPolls();
    assert.equal(await text(page, "#bridge-msg"), failure, "the next status must not hide the failure");
    assert.ok(!(await page.evaluate(() => document.body.classList.contains("scanning"))));

    // The core's text changes (a key saved from another window): the failure gives way.
    assert.equal((await bridge.invoke("save_config", { bridgeToken: "tb_other-window-0010" })).status, 200);
    await page.waitForFunction((f) => document.getElementById("bridge-msg").textContent !== f, failure, {
      timeout: 10_000,
    });
    assert.equal(await text(page, "#bridge-msg"), MESSAGES.en["core.key_saved"]);
    assert.deepEqual(trouble, []);
  });

  test("one scan at a time: Enter and Space on the busy Scan button, and a second window, start none", async () => {
    const fixture = await startFixture();
    const bridge = await startBridge(fixture, { key: "tb_one-scan-0011", printers: ["127.0.0.1"] });
    const { page, trouble, called } = await openPage(bridge);
    await page.locator("#btn-scan").focus();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.body.classList.contains("scanning"));
    const elsewhere = bridge.invoke("scan_printers");
    await page.keyboard.press("Enter");
    await page.keyboard.press("Space");
    await page.locator("#btn-scan").click({ force: true });
    await page.waitForFunction(() => !document.body.classList.contains("scanning"), null, { timeout: 20_000 });
    const other = await elsewhere;
    assert.equal(other.status, 200);
    assert.deepEqual(other.body.map((p) => p.id), ["manual-127.0.0.1"]);
    assert.equal(called("scan_printers"), 1, "the page asked once");
    assert.equal(bridge.out.seen.filter((l) => l.includes("scan found")).length, 1, "the core scanned once");
    assert.equal(await page.locator(".printer-item.selected").count(), 1);
    assert.deepEqual(trouble, []);
  });

  test("a program that does not answer: offline look, its own text, no buttons, no stuck scan; back on the next poll", async () => {
    const fixture = await startFixture();
    const bridge = await startBridge(fixture, { key: "tb_gone-key-0012", printers: ["127.0.0.1"], select: true });
    const { page, trouble } = await openPage(bridge);
    await page.click("#btn-start");
    await waitPill(page, "online", "Bridge active");

    await page.route("**/invoke/get_status", (route) => route.abort("aborted"));
    await waitPill(page, "offline", MESSAGES.en["status.unreachable"]);
    assert.deepEqual(await buttons(page), { start: "disabled", stop: "disabled" });
    assert.equal(await text(page, "#relay-ports"), "");
    await page.unroute("**/invoke/get_status");
    await waitPill(page, "online", "Bridge active");
    assert.deepEqual(await buttons(page), { start: "disabled", stop: "enabled" });
    assert.notEqual(await text(page, "#relay-ports"), "");
    assert.deepEqual(trouble, []);

    bridge.stop();
    await waitPill(page, "offline", MESSAGES.en["status.unreachable"]);
    assert.deepEqual(await buttons(page), { start: "disabled", stop: "disabled" });
    assert.equal((await text(page, "#bridge-msg")).split("\n").length, 1);
    await page.click("#btn-scan");
    await page.waitForFunction(() => !document.body.classList.contains("scanning"));
    assert.equal(await text(page, "#btn-scan"), "Scan LAN");
    assert.deepEqual(await pill(page), { mode: "status-pill offline", text: MESSAGES.en["status.unreachable"] });
    assert.deepEqual(trouble.filter((t) => !t.includes("ERR_CONNECTION_REFUSED")), []);
  });

  test("key field: focus alone keeps the masked key; typing or a click opens it; leaving it untouched masks it again", async () => {
    const fixture = await startFixture();
    const bridge = await startBridge(fixture, { key: "tb_masked-key-0013", printers: ["127.0.0.1"], select: true });
    const { page, trouble } = await openPage(bridge);
    const field = page.locator("#cfg-token");
    const masked = async () => ({
      masked: await field.evaluate((f) => f.readOnly && f.classList.contains("masked") && f.value.endsWith("…")),
      status: await text(page, "#key-status"),
    });
    await page.waitForFunction(() => !document.getElementById("btn-start").disabled);
    const saved = { masked: true, status: "Key saved" };
    assert.deepEqual(await masked(), saved);

    await page.locator("#btn-save").focus();
    await page.keyboard.press("Shift+Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "cfg-token");
    assert.deepEqual(await masked(), saved, "tabbing onto the field");
    await page.keyboard.press("Tab");
    assert.deepEqual(await masked(), saved, "tabbing past the field");
    assert.ok(!(await page.locator("#btn-start").isDisabled()));

    await field.focus();
    await page.keyboard.type("tb_x");
    assert.equal(await field.inputValue(), "tb_x", "typing begins a new key");
    assert.equal(await field.getAttribute("type"), "password");
    await page.keyboard.press("Tab");
    assert.equal(await field.inputValue(), "tb_x", "a typed key stays when the field is left");
    await field.fill("");
    await page.keyboard.press("Tab");
    assert.deepEqual(await masked(), saved, "left empty");

    await field.click();
    assert.equal(await field.evaluate((f) => f.readOnly), false, "a click opens the field");
    assert.equal(await field.getAttribute("placeholder"), MESSAGES.en["key.placeholderNew"]);
    await page.keyboard.press("Tab");
    assert.deepEqual(await masked(), saved, "left untouched after a click");
    assert.equal(bridge.config().bridge_token, "tb_masked-key-0013");
    assert.deepEqual(trouble, []);
  });

  test("a language switch re-renders the page's own texts; a local error reads in one language", async () => {
    const fixture = await startFixture();
    const bridge = await startBridge(fixture, { locale: "" });
    const { page, trouble } = await openPage(bridge, { locale: "de-DE" });
    await page.click("#btn-save");
    await page.waitForFunction((m) => document.getElementById("key-error").textContent === m, MESSAGES.de["msg.pasteFirst"]);

    await page.click("#lang-trigger");
    await page.click('#lang-menu [data-locale="fr"]');
    await page.waitForFunction(() => document.documentElement.lang === "fr");
    assert.equal(await text(page, "#key-error"), MESSAGES.fr["msg.pasteFirst"]);
    assert.equal(await page.locator("#cfg-token").getAttribute("placeholder"), MESSAGES.fr["key.placeholder"]);

    await page.locator("#cfg-token").fill("tb_lang-key-0014");
    await page.locator("#cfg-token").press("Enter");
    await page.waitForFunction(() => document.getElementById("cfg-token").classList.contains("masked"));
    await page.locator("#cfg-token").click();
    assert.equal(await page.locator("#cfg-token").getAttribute("placeholder"), MESSAGES.fr["key.placeholderNew"]);
    // Half a new key typed: the field stays open while the language changes.
    await page.keyboard.type("tb_half");
    await page.click("#lang-trigger");
    await page.click('#lang-menu [data-locale="ja"]');
    await page.waitForFunction(() => document.documentElement.lang === "ja");
    assert.equal(await page.locator("#cfg-token").getAttribute("placeholder"), MESSAGES.ja["key.placeholderNew"]);
    assert.deepEqual(trouble, []);
  });
});

// ---- layout

describe("layout", () => {
  test("every language at 400 × 520 and 440 × 640: no text leaves its box, the page never scrolls", async () => {
    const fixture = await startFixture(["--manifest", JSON.stringify(BETA_MANIFEST)]);
    const printers = Array.from({ length: 20 }, (_, i) => `127.0.0.${i + 1}`);
    const bridge = await startBridge(fixture, { key: "tb_layout-key-0006", printers, select: true });
    // A Mac's browser: the banner with its Download button (the engines' layout test has it without).
    const { page, trouble } = await openPage(bridge, { platform: "MacIntel" });
    await page.waitForSelector("#update-banner:not(.hidden)");
    await page.click("#btn-start");
    await waitPill(page, "online", "Bridge active");

    const problems = [];
    for (const { id } of LOCALES) {
      await chooseLanguage(page, id);
      for (const [width, height] of SIZES) {
        await page.setViewportSize({ width, height });
        await page.screenshot({ path: path.join(SHOTS, `${id}-${width}x${height}.png`) });
        // The column's end too: the key panel and the footer.
        await page.evaluate(() => document.getElementById("app").scrollTo(0, 1e6));
        await page.screenshot({ path: path.join(SHOTS, `${id}-${width}x${height}-end.png`) });
        await page.evaluate(() => document.getElementById("app").scrollTo(0, 0));
        await page.click("#lang-trigger");
        problems.push(
          ...(await page.evaluate(
            ([id, width, height, texts]) => {
              const found = [];
              const where = `${id} ${width}×${height}`;
              const fits = (el, name) => {
                if (el.offsetParent === null && el.id !== "status-pill") return;
                if (el.scrollWidth > el.clientWidth + 0.5 || el.scrollHeight > el.clientHeight + 1)
                  found.push(`${where}: ${name} "${el.textContent.trim()}" ${el.scrollWidth}>${el.clientWidth}`);
              };
              const check = () => {
                const selectors = [
                  ".btn", ".switcher-trigger", ".switcher-label", "#status-pill", "#status-text", ".switcher-option",
                  ".switcher-name", ".panel-title", ".key-label", ".brand-subtitle", ".brand-title", ".printer-name",
                  "#update-banner-detail", ".relay-line",
                ];
                for (const s of selectors) for (const el of document.querySelectorAll(s)) fits(el, s);
                // The texts a state can put into the same boxes.
                for (const [id, keys] of [
                  ["status-text", ["status.offline", "status.online", "status.connecting", "status.scanning", "status.starting", "status.unreachable", "status.refused", "status.sessionExpired"]],
                  ["btn-scan", ["printers.scan", "printers.scanning"]],
                  ["btn-update", ["update.download"]],
                ]) {
                  const el = document.getElementById(id);
                  const was = el.textContent;
                  for (const key of keys) {
                    el.textContent = texts[key];
                    fits(el, `#${id} (${key})`);
                    if (id === "status-text") fits(document.getElementById("status-pill"), `#status-pill (${key})`);
                  }
                  el.textContent = was;
                }
                // Any element that holds text, the block that lays it out: no text wider than its box.
                const boxes = new Set();
                for (const el of document.querySelectorAll("#app *")) {
                  if (![...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim())) continue;
                  let box = el;
                  while (getComputedStyle(box).display === "inline") box = box.parentElement;
                  boxes.add(box);
                }
                for (const box of boxes) {
                  if (box.offsetParent !== null && box.scrollWidth > box.clientWidth + 0.5)
                    found.push(`${where}: <${box.localName} ${box.id || box.className}> "${box.textContent.trim()}" ${box.scrollWidth}>${box.clientWidth}`);
                }
                // An input cannot wrap its placeholder: both of the key field's must fit its content box.
                const field = document.getElementById("cfg-token");
                const shape = getComputedStyle(field, "::placeholder");
                const pen = document.createElement("canvas").getContext("2d");
                pen.font = `${shape.fontStyle} ${shape.fontWeight} ${shape.fontSize} ${shape.fontFamily}`;
                const room = field.clientWidth - parseFloat(getComputedStyle(field).paddingLeft) - parseFloat(getComputedStyle(field).paddingRight);
                for (const key of ["key.placeholder", "key.placeholderNew", "key.sessionEnded"]) {
                  const wide = pen.measureText(texts[key]).width;
                  if (wide > room) found.push(`${where}: placeholder ${key} "${texts[key]}" ${Math.ceil(wide)}>${room}`);
                }
              };
              check();
              const doc = document.scrollingElement;
              if (doc.scrollHeight > doc.clientHeight || doc.scrollWidth > doc.clientWidth)
                found.push(`${where}: the page scrolls (${doc.scrollWidth}×${doc.scrollHeight})`);
              const app = document.getElementById("app");
              if (app.scrollWidth > app.clientWidth) found.push(`${where}: the column scrolls sideways`);
              const list = document.getElementById("printer-list");
              if (list.clientHeight > 220 || list.scrollHeight <= list.clientHeight)
                found.push(`${where}: the printer list (${list.clientHeight}/${list.scrollHeight}) does not scroll past 220 px`);
              const menu = document.getElementById("lang-menu").getBoundingClientRect();
              if (menu.right > window.innerWidth || menu.left < 0 || menu.bottom > window.innerHeight)
                found.push(`${where}: the language menu leaves the window`);
              return found;
            },
            [id, width, height, MESSAGES[id]],
          )),
        );
        await page.keyboard.press("Escape");
      }
    }
    assert.deepEqual(problems, []);
    assert.deepEqual(trouble, []);
  });
});

// ---- every reader

// In the page: the serious and critical WCAG 2.1 A/AA violations axe-core finds, and the key field's placeholder
// (which axe-core does not judge) against the field's own background.
async function audit(page, where) {
  const found = await page.evaluate(async () => {
    const result = await window.axe.run(document, {
      runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"] },
      resultTypes: ["violations"],
    });
    const found = result.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(" ")}: ${n.failureSummary.split("\n").slice(1).join(" ")}`));
    const rgb = (css) => css.match(/[\d.]+/g).slice(0, 3).map(Number);
    const luminance = (c) =>
      c.map((v) => v / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
        .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
    const field = document.getElementById("cfg-token");
    const [fg, bg] = [getComputedStyle(field, "::placeholder").color, getComputedStyle(field).backgroundColor].map(rgb).map(luminance);
    const ratio = (Math.max(fg, bg) + 0.05) / (Math.min(fg, bg) + 0.05);
    if (ratio < 4.5) found.push(`placeholder contrast ${ratio.toFixed(2)}`);
    return found;
  });
  return found.map((f) => `${where}: ${f}`);
}

describe("every reader", () => {
  test("axe-core: no serious or critical WCAG 2.1 A/AA violation, in every language at both sizes and every state", async () => {
    const fixture = await startFixture(["--manifest", JSON.stringify(BETA_MANIFEST)]);
    const bridge = await startBridge(fixture, { key: "tb_axe-key-0015", printers: ["127.0.0.1", "127.0.0.2"], select: "127.0.0.1" });
    // axe-core styles what it measures: the page's own policy would refuse that.
    const { page, trouble } = await openPage(bridge, { bypassCSP: true });
    await page.waitForSelector("#update-banner:not(.hidden)");
    await page.waitForFunction(() => !document.getElementById("btn-start").disabled);
    await page.evaluate(AXE_SOURCE);

    const problems = await audit(page, "stopped");
    await page.click("#btn-start");
    await waitPill(page, "online", "Bridge active");
    await page.waitForSelector(".relay-line");
    for (const { id } of LOCALES) {
      await chooseLanguage(page, id);
      for (const [width, height] of SIZES) {
        await page.setViewportSize({ width, height });
        problems.push(...(await audit(page, `${id} ${width}×${height}`)));
      }
      for (const trigger of ["#platform-trigger", "#lang-trigger"]) {
        await page.click(trigger);
        problems.push(...(await audit(page, `${id} ${trigger} open`)));
        await page.keyboard.press("Escape");
      }
    }
    // A key being typed: the placeholder shows.
    await page.locator("#cfg-token").click();
    problems.push(...(await audit(page, "key field open")));
    assert.deepEqual(problems, []);
    assert.deepEqual(trouble, []);
  });

  test("the language and platform menus answer the listbox keys", async () => {
    const fixture = await startFixture();
    const bridge = await startBridge(fixture);
    const { page, trouble } = await openPage(bridge);
    const state = () =>
      page.evaluate(() => {
        const focused = document.activeElement;
        return {
          focus: focused.dataset.locale ?? focused.dataset.platform ?? focused.id,
          open: [...document.querySelectorAll(".switcher-menu:not(.hidden)")].map((m) => m.id).join(),
          expanded: [...document.querySelectorAll('[aria-expanded="true"]')].map((t) => t.id).join(),
          selected: [...document.querySelectorAll('[role="option"][aria-selected="true"]')]
            .map((o) => o.dataset.platform ?? o.dataset.locale).join(),
          lang: document.documentElement.lang,
        };
      });
    // Each row begins on its menu's button with both menus closed; the language carries over from row to row.
    const rows = [
      ["lang", ["Enter"], "en"],
      ["lang", ["Space"], "en"],
      ["lang", ["ArrowDown"], "en"],
      ["lang", ["ArrowDown", "ArrowDown", "ArrowDown", "ArrowUp"], "uk"],
      ["lang", ["Enter", "End"], "ja"],
      ["lang", ["Enter", "End", "Home"], "en"],
      ["lang", ["Enter", "Escape"], null],
      ["lang", ["Enter", "ArrowDown", "Tab"], null],
      ["lang", ["ArrowDown", "ArrowDown", "Enter"], null, "uk"],
      ["lang", ["Enter"], "uk"],
      ["lang", ["Space", "End", "Space"], null, "ja"],
      ["lang", ["ArrowDown", "Home", "Enter"], null, "en"],
      ["platform", ["Enter"], "bridge"],
      ["platform", ["Space", "End"], "dashboard"],
      ["platform", ["ArrowDown", "End", "ArrowUp"], "bridge"],
      ["platform", ["Enter", "Escape"], null],
      ["platform", ["ArrowDown", "Tab"], null],
      ["platform", ["ArrowDown", "Enter"], null],
    ];
    let lang = "en";
    for (const [menu, keys, focus, chosen] of rows) {
      await page.keyboard.press("Escape");
      await page.focus(`#${menu}-trigger`);
      for (const key of keys) await page.keyboard.press(key);
      if (chosen) {
        lang = chosen;
        await page.waitForFunction((l) => document.documentElement.lang === l, lang);
      }
      const open = focus !== null;
      assert.deepEqual(
        await state(),
        {
          focus: focus ?? `${menu}-trigger`,
          open: open ? `${menu}-menu` : "",
          expanded: open ? `${menu}-trigger` : "",
          selected: `bridge,${lang}`,
          lang,
        },
        `${menu}: ${keys.join(" ")}`,
      );
    }
    assert.deepEqual(trouble, []);
  });
});

// ---- diagnostics

describe("diagnostics", () => {
  test("the footer's Diagnostics panel lists the checks in the page's language and copies a report without the key or the token", async () => {
    const fixture = await startFixture();
    const key = "tb_diag-planted-key-0042";
    const bridge = await startBridge(fixture, { key, printers: ["127.0.0.1:" + fixture.printer_port], select: true });
    const { page, context, trouble } = await openPage(bridge, { locale: "de-DE" });
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: bridge.origin });
    await chooseLanguage(page, "de");
    await page.click("#diag-open");
    await page.waitForFunction(() => document.querySelectorAll("#diag-list li").length > 0, null, { timeout: 30_000 });
    const names = () => page.locator("#diag-list .diag-name").allTextContents();
    assert.ok((await names()).includes(MESSAGES.de["diag.check.bridge_key"]), (await names()).join(" | "));
    assert.ok((await names()).includes(MESSAGES.de["diag.check.clock"]));
    assert.equal(await text(page, "#diag-copy"), MESSAGES.de["diag.copy"]);

    await page.keyboard.press("Escape");
    await chooseLanguage(page, "ja");
    await page.click("#diag-open");
    await page.waitForFunction(() => document.querySelectorAll("#diag-list li").length > 0, null, { timeout: 30_000 });
    assert.ok((await names()).includes(MESSAGES.ja["diag.check.bridge_key"]), (await names()).join(" | "));
    // A check that is not ok says what to do, in the page's language.
    const remedies = await page.locator("#diag-list .diag-remedy").allTextContents();
    const japanese = Object.entries(MESSAGES.ja).filter(([k]) => k.startsWith("diag.remedy.")).map(([, v]) => v);
    for (const r of remedies) assert.ok(japanese.includes(r), r);

    await page.click("#diag-copy");
    await page.waitForFunction((m) => document.getElementById("diag-status").textContent === m, MESSAGES.ja["diag.copied"]);
    const report = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(report, /^Tolvane Bridge \d+\.\d+\.\d+\n/);
    assert.ok(report.includes("web UI at"), "the report carries the recent log lines");
    const token = new URLSearchParams(new URL(bridge.address).hash.slice(1)).get("token");
    for (const secret of [key, token]) assert.ok(!report.includes(secret), `the report shows ${secret}`);
    assert.deepEqual(trouble, []);
  });
});
