// The phone page with the hosted links: hosted suggestions take the local ones' place, and an
// audience request reaches the page and is marked played when the DJ plays it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { launchBrowser } from "../lib/browser.mjs";
import { assertAccessible } from "../lib/axe.mjs";
import { startFakeHosted } from "../lib/fake_hosted.mjs";
import { startService, api, eventually, anyTrack, serverMissing, ARTIFACTS } from "../lib/service.mjs";

let fake, svc, browser, client, page;

before(async () => {
  if (serverMissing) return;
  fake = await startFakeHosted();
  svc = await startService({
    name: "hosted",
    args: ["--host-url", fake.url, "--host-secret", "test-account-key", "--host-machine-id", "test-box"],
  });
  client = api(svc);
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 390, height: 844 } });
  page.on("pageerror", (e) => { throw e; });
  await eventually(() => assert.ok(fake.uploaded.length > 0, "the library was uploaded"));
});
after(async () => {
  await browser?.close();
  await svc?.stop();
  svc?.cleanup();
  await fake?.close();
});

const cards = (p) => p.$$eval('[data-testid="suggestion"]', (cs) => cs.map((c) => ({
  id: c.getAttribute("data-track-id"), reason: c.querySelector('[data-testid="card-reason"]').textContent })));

test("hosted suggestions replace the local ones on the phone page", { skip: serverMissing }, async () => {
  const status = await client.get("/api/status");
  assert.equal(status.host, true);
  assert.ok(!JSON.stringify(status).includes("test-account-key"), "the key is not in the status");
  const { track } = await anyTrack(client);
  await client.post("/api/pick", { id: track.id });
  await page.goto(svc.base + "/");
  const state = await client.get("/api/state");
  const expected = fake.uploaded.filter((t) => t.track_id !== fake.sent("/api/suggest").at(-1).query.track_id).slice(-5);
  await eventually(async () => {
    const shown = await cards(page);
    assert.equal(shown.length, 5);
    for (const c of shown) assert.equal(c.reason, fake.suggestReason);
    assert.deepEqual(shown.map((c) => c.id), state.suggestions.map((s) => String(s.id)));
  });
  assert.deepEqual(state.suggestions.map((s) => s.title), expected.map((t) => t.title));
  await page.screenshot({ path: path.join(ARTIFACTS, "phone-hosted-suggestions.png") });
});

test("an audience request reaches the phone page and is marked played", { skip: serverMissing }, async () => {
  const target = fake.uploaded[3];
  await page.goto(svc.base + "/");
  const asked = Date.now();
  const req = fake.addRequest({ track_id: target.track_id, artist: target.artist, title: target.title, who: "Sam", note: "please!" });
  const item = page.locator(`[data-testid="request"][data-request-id="${req.id}"]`);
  await eventually(async () => assert.equal(await item.count(), 1), { timeout: 10_000 });
  const waited = Date.now() - asked;
  assert.equal(await item.locator(".t").textContent(), target.title);
  await page.screenshot({ path: path.join(ARTIFACTS, "phone-hosted-request.png") });
  await assertAccessible(page, "phone-request");
  console.log(`# request shown ${waited} ms after it was made`);

  await item.locator('[data-testid="request-play"]').click();
  await eventually(async () => {
    const acks = fake.sent("/requests", "ack").filter((r) => r.body.state === "played");
    assert.deepEqual(acks.map((r) => r.body.ids), [[req.id]]);
  });
  await eventually(async () => assert.equal(await item.count(), 0));
  const now = await client.get("/api/state");
  assert.equal(now.current.title, target.title);
  // The request page heard every request as seen first, with the account key.
  assert.ok(fake.sent("/requests", "ack").some((r) => r.body.state === "seen" && r.body.ids.includes(req.id)));
  assert.ok(fake.received.every((r) => r.key === "test-account-key"));
});

test("without a link the status page says what one would add", { skip: serverMissing }, async () => {
  const plain = await startService({ name: "unlinked" });
  try {
    const p = await browser.newPage({ viewport: { width: 900, height: 900 } });
    await p.goto(plain.base + "/status");
    const offer = p.locator('[data-testid="hosted-offer"]');
    await eventually(async () => assert.match(await offer.textContent(), /set plans/));
    await p.close();
    const status = await api(plain).get("/api/status");
    assert.equal(status.host, false);
    assert.equal(status.host_configured, false);
  } finally {
    await plain.stop();
    plain.cleanup();
  }
});
