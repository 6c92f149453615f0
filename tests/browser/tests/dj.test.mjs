// With the simulated DJ playing into the Serato history, the phone page follows the decks.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { launchBrowser } from "../lib/browser.mjs";
import { startService, startDJ, api, eventually, serverMissing, djMissing, ARTIFACTS } from "../lib/service.mjs";

const skip = serverMissing || djMissing;
let svc, dj, browser, client;

before(async () => {
  if (skip) return;
  // Serato plays settle before they count; a short settle keeps the wait short.
  svc = await startService({ name: "dj-service", args: ["--serato-settle-s", "2"] });
  client = api(svc);
  dj = startDJ(svc);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await dj?.stop();
  await svc?.stop();
  svc?.cleanup();
});

test("the phone page follows the track the DJ plays", { skip }, async () => {
  const p = await browser.newPage({ viewport: { width: 390, height: 844 } });
  p.on("pageerror", (e) => { throw e; });
  await p.goto(svc.base + "/");
  const st = await eventually(async () => {
    const s = await client.get("/api/state");
    assert.equal(s.source, "serato");
    assert.ok(s.current);
    return s;
  }, { timeout: 90_000, interval: 500 });
  await eventually(async () => {
    const now = await client.get("/api/state");
    assert.equal(await p.textContent('[data-testid="now-title"]'), now.current.title);
    assert.match(await p.textContent('[data-testid="source"]'), /^live from Serato DJ$/);
  });
  assert.ok(st.current.title);
  await p.screenshot({ path: path.join(ARTIFACTS, "phone-following-dj.png") });
  await p.close();
});
