// The streaming overlay: the on-air track, and nothing when nothing is on air.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { launchBrowser } from "../lib/browser.mjs";
import { assertAccessible } from "../lib/axe.mjs";
import { startService, api, eventually, anyTrack, serverMissing, ARTIFACTS } from "../lib/service.mjs";

let svc, browser, client;

before(async () => {
  if (serverMissing) return;
  svc = await startService({ name: "overlay" });
  client = api(svc);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await svc?.stop();
  svc?.cleanup();
});

const visible = (p) => p.$eval('[data-testid="onair"]', (n) => n.dataset.state === "shown" && getComputedStyle(n).visibility === "visible");

test("shows the on-air track and hides it when nothing is on air", { skip: serverMissing }, async () => {
  await client.post("/api/reset");
  const p = await browser.newPage({ viewport: { width: 1920, height: 1080 } });
  p.on("pageerror", (e) => { throw e; });
  await p.goto(svc.base + "/overlay");
  // The service names the entry animation in place of its placeholder.
  const html = await (await fetch(svc.base + "/overlay")).text();
  assert.ok(!html.includes("__TAVELO_ANIM__"));
  assert.equal(await p.getAttribute("body", "class"), "anim-slide");
  await eventually(async () => assert.equal((await client.get("/api/nowplaying")).playing, false));
  await eventually(async () => assert.equal(await visible(p), false));

  const { track } = await anyTrack(client);
  await client.post("/api/pick", { id: track.id });
  await eventually(async () => {
    assert.equal(await visible(p), true);
    assert.equal(await p.textContent('[data-testid="onair-title"]'), track.title);
    assert.equal(await p.textContent('[data-testid="onair-artist"]'), track.artist);
  });
  // Transparent around the card, as a browser source needs.
  assert.equal(await p.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgba(0, 0, 0, 0)");
  await p.waitForTimeout(800); // let the entry animation settle for the picture
  await p.screenshot({ path: path.join(ARTIFACTS, "overlay-1920x1080.png"), omitBackground: true });
  await assertAccessible(p, "overlay");

  const { track: other } = await anyTrack(client, [track.id]);
  await client.post("/api/pick", { id: other.id });
  await eventually(async () => {
    assert.equal(await visible(p), true);
    assert.equal(await p.textContent('[data-testid="onair-title"]'), other.title);
  });

  await client.post("/api/reset");
  await eventually(async () => assert.equal(await visible(p), false));
  await p.close();
});
