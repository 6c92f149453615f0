// Launches the system's chromium through playwright-core (which never downloads a browser).
import { chromium } from "playwright-core";
import { execFileSync } from "node:child_process";
import fs from "node:fs";

function findChromium() {
  for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
    try {
      const p = execFileSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" }).trim();
      if (p) return p;
    } catch { /* not on PATH */ }
  }
  if (fs.existsSync("/usr/bin/chromium")) return "/usr/bin/chromium";
  throw new Error("chromium not found on PATH (apt-get install chromium)");
}

export async function launchBrowser() {
  const args = ["--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--no-first-run", "--disable-gpu", "--disable-default-apps", "--disable-extensions"];
  if (typeof process.getuid === "function" && process.getuid() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath: findChromium(), headless: true, args });
}

/**
 * Puts a page that is not yet loaded on Playwright's fake clock and keeps each EventSource it
 * opens in `window.openedStreams`, so a test can wait for its stream (`streamOpen`) and then
 * count polls in clock time (`clockUntil`) rather than wait for them.
 */
export async function onFakeClock(page) {
  await page.addInitScript(() => {
    const Real = window.EventSource;
    if (typeof Real !== "function") return;
    window.openedStreams = [];
    window.EventSource = class extends Real {
      constructor(...args) { super(...args); window.openedStreams.push(this); }
    };
  });
  await page.clock.install();
}
/** True once the page's event stream is open (its open handler has run in the same task). */
export const streamOpen = (page) => page.evaluate(() => (window.openedStreams || []).some((s) => s.readyState === 1));
/**
 * Stops the page's clock, then moves it on in steps until `check()` holds; answers the clock
 * milliseconds that took. Each step waits for the check's round trip to the page, so work a
 * timer started (a fetch) settles before the next step.
 */
export async function clockUntil(page, check, { step = 250, limit = 60_000 } = {}) {
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + step);
  for (let ms = step; ms <= limit; ms += step) {
    if (await check()) return ms;
    await page.clock.runFor(step);
  }
  throw new Error(`still not so after ${limit} ms of the page's clock`);
}
