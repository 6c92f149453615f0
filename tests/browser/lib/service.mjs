// The one place where the page tests start the real service and, when one is built, the
// simulated DJ. Every test file gets its own service: a fresh HOME in a temporary folder, a
// generated Serato library where Serato keeps it, and a free loopback port.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

export const BUILD_DIR = path.resolve(process.env.TAVELO_BUILD_DIR || "build");
export const BIN = path.join(BUILD_DIR, "bin");
export const SERVER = path.join(BIN, "tavelo-server");
export const DEMO_LIBRARY = path.join(BIN, "tavelo-demo-library");
// The simulated DJ: plays a set into the Serato history of a library, as Serato itself would,
// sometimes taking one of the suggestions the service offers.
export const DJ = path.join(BIN, "tavelo-demo-dj");
export const ARTIFACTS = path.join(BUILD_DIR, "browser-artifacts");

const isExec = (p) => { try { fs.accessSync(p, fs.constants.X_OK); return true; } catch { return false; } };
export const serverMissing = isExec(SERVER) && isExec(DEMO_LIBRARY) ? false
  : `needs ${path.relative(process.cwd(), SERVER)} and tavelo-demo-library (build first)`;
export const djMissing = isExec(DJ) ? false : `needs ${path.relative(process.cwd(), DJ)}`;
// The run script puts the tests in a network namespace of their own; only there may a test load
// the network library kinds, whose clients broadcast on the local network.
export const isolatedNetwork = process.env.TAVELO_BROWSER_NETNS === "1";

// Where Serato keeps its database on this system, relative to HOME (the service finds it there).
export const SERATO_DB = path.join(".serato", "Library", "master.sqlite");

async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

/** Writes a generated Serato library to `file` (its folders are made). */
export function makeLibrary(file, { tracks = 600, seed = 7 } = {}) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  execFileSync(DEMO_LIBRARY, [file, "--tracks", String(tracks), "--seed", String(seed)], { stdio: "pipe" });
  return file;
}

/**
 * Starts tavelo-server. Options: `name` (for the log file), `library` (false: no library at the
 * Serato location), `config` (an object written as HOME/.tavelo/config.json first), `args`
 * (further command-line settings, such as ["--serato-settle-s", "2"]).
 * Resolves once /api/status answers; the result has `base`, `home`, `dbPath`, `logFile`, `stop()`.
 */
export async function startService({ name = "service", library = true, config = null, args = [] } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "tavelo-browser-"));
  const dbPath = path.join(home, SERATO_DB);
  if (library) makeLibrary(dbPath);
  if (config) {
    fs.mkdirSync(path.join(home, ".tavelo"), { recursive: true });
    fs.writeFileSync(path.join(home, ".tavelo", "config.json"), JSON.stringify(config, null, 2));
  }
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const logFile = path.join(ARTIFACTS, `${name}.log`);
  const log = fs.openSync(logFile, "w");
  const port = await freePort();
  const child = spawn(SERVER, ["--port", String(port), ...args], {
    cwd: home, env: { ...process.env, HOME: home }, stdio: ["ignore", log, log],
  });
  let exited = null;
  child.on("exit", (code, signal) => { exited = { code, signal }; });
  const base = `http://127.0.0.1:${port}`;
  const svc = {
    base, home, dbPath, logFile, port, child,
    async stop() {
      if (exited) return;
      child.kill("SIGINT");
      const done = await Promise.race([new Promise((r) => child.once("exit", () => r(true))), sleep(5000).then(() => false)]);
      if (!done) child.kill("SIGKILL");
      fs.closeSync(log);
    },
    cleanup() { fs.rmSync(home, { recursive: true, force: true }); },
  };
  const deadline = Date.now() + 90_000;
  for (;;) {
    if (exited) throw new Error(`tavelo-server exited (${JSON.stringify(exited)}); see ${logFile}`);
    try {
      const r = await fetch(base + "/api/status");
      if (r.ok) return svc;
    } catch { /* not up yet */ }
    if (Date.now() > deadline) { await svc.stop(); throw new Error(`tavelo-server did not answer; see ${logFile}`); }
    await sleep(200);
  }
}

/**
 * Starts the simulated DJ on the service's library, loading a track every `interval` seconds and
 * ending the previous one `settle` + 1 seconds later; the result has `stop()`.
 */
export function startDJ(svc, { name = "dj", interval = 6, settle = 2 } = {}) {
  const log = fs.openSync(path.join(ARTIFACTS, `${name}.log`), "w");
  const args = [svc.dbPath, "--port", String(svc.port), "--interval", String(interval), "--settle", String(settle)];
  const child = spawn(DJ, args, { cwd: svc.home, env: { ...process.env, HOME: svc.home }, stdio: ["ignore", log, log] });
  return {
    child,
    async stop() { child.kill("SIGINT"); await Promise.race([new Promise((r) => child.once("exit", r)), sleep(5000)]); fs.closeSync(log); },
  };
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** JSON API helper bound to a service. */
export function api(svc) {
  return {
    async get(p) { const r = await fetch(svc.base + p); if (!r.ok) throw new Error(`GET ${p}: ${r.status}`); return r.json(); },
    async post(p, body = {}) {
      const r = await fetch(svc.base + p, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
      if (!r.ok) throw new Error(`POST ${p}: ${r.status} ${await r.text()}`);
      return r.json();
    },
  };
}

/** Retries `fn` (which throws until satisfied) until it passes; a bound on waiting, not a timing check. */
export async function eventually(fn, { timeout = 20_000, interval = 150 } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try { return await fn(); } catch (e) { last = e; }
    if (Date.now() > end) throw last;
    await sleep(interval);
  }
}

/** Some library track found by search, optionally avoiding some ids. */
export async function anyTrack(client, avoid = []) {
  for (const q of ["an", "er", "in", "on", "ar", "el", "th", "ra", "le", "de"]) {
    const list = await client.get("/api/search?q=" + q);
    const t = list.find((x) => !avoid.map(String).includes(String(x.id)) && x.title);
    if (t) return { track: t, query: q };
  }
  throw new Error("the demo library answered no search");
}
