// The pages hear of changes through the service's event stream, without polling.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser } from "../lib/browser.mjs";
import { startService, api, eventually, anyTrack, serverMissing } from "../lib/service.mjs";

let svc, browser, client;

before(async () => {
  if (serverMissing) return;
  svc = await startService({ name: "events" });
  client = api(svc);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await svc?.stop();
  svc?.cleanup();
});

test("with polling off, the phone page shows a track change pushed through /api/events", { skip: serverMissing }, async () => {
  const { track: first } = await anyTrack(client);
  const { track: second } = await anyTrack(client, [first.id]);
  await client.post("/api/pick", { id: first.id });
  const page = await browser.newPage({ viewport: { width: 390, height: 844 } });
  page.on("pageerror", (e) => { throw e; });
  let streams = 0;
  page.on("request", (r) => { if (new URL(r.url()).pathname === "/api/events") streams++; });
  await page.goto(svc.base + "/#poll=off");
  await eventually(async () => assert.equal(await page.textContent('[data-testid="now-title"]'), first.title));
  await client.post("/api/pick", { id: second.id });
  await eventually(async () => assert.equal(await page.textContent('[data-testid="now-title"]'), second.title));
  assert.ok(streams >= 1, "the page opened the event stream");
  await page.close();
});
