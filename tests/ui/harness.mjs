// What the page tests share: where the program and its fixture are built, starting them (each in a fresh home) for
// one test, and undoing everything a test started once it ends, in reverse order.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { afterEach } from "node:test";

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const BUILD = path.resolve(ROOT, process.env.TOLVANE_BUILD_DIR ?? "build/release");
export const BRIDGE = path.join(BUILD, "app/tolvane-bridge");
export const FIXTURE = path.join(BUILD, "tests/ui_fixture");
export const SHOTS = process.env.TOLVANE_UI_SHOTS ?? path.join(BUILD, "ui-screens");
// The window's smallest inside and a roomier one.
export const SIZES = [
  [400, 520],
  [440, 640],
];

// What a test started (processes, contexts, folders), undone after it in reverse order.
export const cleanups = [];
afterEach(async () => {
  while (cleanups.length) await cleanups.pop()();
});

export async function until(predicate, what, ms = 10_000) {
  const deadline = Date.now() + ms;
  while (!(await predicate())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

export function lines(child) {
  const seen = [];
  const waiters = [];
  readline.createInterface({ input: child.stdout }).on("line", (line) => {
    seen.push(line);
    for (const w of [...waiters]) w();
  });
  return {
    seen,
    async until(predicate, what, ms = 10_000) {
      const deadline = Date.now() + ms;
      for (;;) {
        const hit = seen.find(predicate);
        if (hit !== undefined) return hit;
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; saw:\n${seen.join("\n")}`);
        await new Promise((resolve) => {
          waiters.push(resolve);
          setTimeout(resolve, 100);
        });
      }
    },
  };
}

export async function startFixture(args = []) {
  const child = spawn(FIXTURE, args, { stdio: ["pipe", "pipe", "inherit"] });
  cleanups.push(() => {
    child.stdin.end();
    child.kill();
  });
  const out = lines(child);
  const first = JSON.parse(await out.until((l) => l.startsWith("{"), "the fixture's addresses"));
  const registrations = () =>
    out.seen.map((l) => JSON.parse(l)).filter((m) => m.register !== undefined);
  // The service, printer and manifest all go away at once, as when the service's host is lost.
  const stop = () => child.kill("SIGKILL");
  return { ...first, registrations, out, stop };
}

export function homeDir({ key, locale, configText } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "tolvane-ui-home-"));
  cleanups.push(() => fs.rmSync(home, { recursive: true, force: true }));
  // The stand-in printers listen on loopback, which --printer takes only with TOLVANE_ALLOW_LOCAL_PRINTERS=1.
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, ".config"),
    SPDLOG_LEVEL: "info",
    TOLVANE_ALLOW_LOCAL_PRINTERS: "1",
  };
  const configDir = path.join(home, ".config", "tolvane-bridge");
  if (locale !== undefined) {
    fs.mkdirSync(configDir, { recursive: true });
    fs.writeFileSync(path.join(configDir, "config.json"), JSON.stringify({ bridge_token: "", locale }));
  }
  if (configText !== undefined) {
    fs.mkdirSync(configDir, { recursive: true });
    fs.writeFileSync(path.join(configDir, "config.json"), configText);
  }
  if (key) {
    const saved = spawnSync(BRIDGE, ["--save-key"], { input: `${key}\n`, env });
    assert.equal(saved.status, 0, String(saved.stderr));
  }
  return { home, env, configDir, config: () => JSON.parse(fs.readFileSync(path.join(configDir, "config.json"))) };
}

export async function startBridge(fixture, { key, locale, configText, printers = [], select = false, scan = false, updateUrl } = {}) {
  const home = homeDir({ key, locale, configText });
  const args = ["--headless", "--ui", "127.0.0.1:0", "--service", fixture.service, "--update-url", updateUrl ?? fixture.manifest];
  if (!scan) args.push("--no-scan");
  for (const p of printers) args.push("--printer", p);
  if (select) args.push("--select", select === true ? "all" : select);
  const child = spawn(BRIDGE, args, { env: home.env, stdio: ["ignore", "pipe", "pipe"] });
  const log = [];
  child.stderr.on("data", (d) => log.push(String(d)));
  cleanups.push(
    () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once("exit", resolve);
        child.kill("SIGTERM");
      }),
  );
  const out = lines(child);
  child.once("exit", (code) => out.seen.push(`exited with ${code}: ${log.join("")}`));
  await out.until((l) => l.includes("web UI at") || l.startsWith("exited"), "the bridge's web UI");
  assert.ok(!out.seen.some((l) => l.startsWith("exited")), out.seen.join("\n"));
  const tokenFile = path.join(home.configDir, "ui-token");
  const address = fs.readFileSync(tokenFile, "utf8").trim();
  const origin = new URL(address).origin;
  const token = new URLSearchParams(new URL(address).hash.slice(1)).get("token");
  // A command from elsewhere (a second window), over the same transport as the page's.
  const invoke = async (name, args = {}) => {
    const response = await fetch(`${origin}/invoke/${name}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
      body: JSON.stringify(args),
    });
    return { status: response.status, body: await response.json() };
  };
  const stop = () => child.kill("SIGTERM");
  return { ...home, address, origin, out, log, invoke, stop };
}
