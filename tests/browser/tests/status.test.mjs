// The status page of the desktop window: library choice, counts, the phone address and its code.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { launchBrowser } from "../lib/browser.mjs";
import { assertAccessible } from "../lib/axe.mjs";
import { startService, api, eventually, makeLibrary, serverMissing, ARTIFACTS } from "../lib/service.mjs";

let svc, browser, client;
const services = [];

before(async () => {
  if (serverMissing) return;
  svc = await startService({ name: "status" });
  services.push(svc);
  client = api(svc);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  for (const s of services) { await s.stop(); s.cleanup(); }
});

async function openStatus(base = svc.base) {
  const page = await browser.newPage({ viewport: { width: 420, height: 760 } });
  page.on("pageerror", (e) => { throw e; });
  await page.goto(base + "/status");
  return page;
}

test("shows the library counts, the phone address and its QR code", { skip: serverMissing }, async () => {
  const p = await openStatus();
  const st = await client.get("/api/status");
  await eventually(async () => assert.equal(await p.textContent('[data-testid="count-tracks"]'), st.tracks.toLocaleString("en-US")));
  assert.ok(st.tracks > 0);
  assert.equal(await p.textContent('[data-testid="count-crates"]'), st.curated_crates.toLocaleString("en-US"));
  assert.equal(await p.textContent('[data-testid="count-trust"]'), st.full_trust.toLocaleString("en-US"));
  assert.equal(await p.textContent('[data-testid="phone-url"]'), st.phone_url);
  assert.equal(await p.textContent('[data-testid="overlay-url"]'), st.overlay_url);
  assert.equal(await p.getAttribute('[data-testid="kind-serato"]', "aria-pressed"), "true");
  // The code is the service's SVG, loaded and drawn.
  await eventually(async () => assert.ok(await p.$eval('[data-testid="qr-img"]', (img) => img.complete && img.naturalWidth > 0)));
  const qr = await fetch(svc.base + "/api/qr.svg");
  assert.match(qr.headers.get("content-type"), /image\/svg\+xml/);
  assert.match(await qr.text(), /<svg[\s\S]*<path/);
  // The login-item switch is usable exactly when the service says it is supported.
  assert.equal(await p.isDisabled('[data-testid="login-item"]'), !st.login_item.supported);
  await p.screenshot({ path: path.join(ARTIFACTS, "status-420x760.png") });
  await p.screenshot({ path: path.join(ARTIFACTS, "status-full.png"), fullPage: true });
  await assertAccessible(p, "status");
  await p.close();
});

test("diagnostics are saved and the page says where", { skip: serverMissing }, async () => {
  const p = await openStatus();
  await p.click('[data-testid="diagnostics"]');
  const msg = p.locator('[data-testid="action-message"]');
  await eventually(async () => assert.match(await msg.textContent(), /^Saved to /));
  const file = (await msg.textContent()).replace(/^Saved to /, "");
  assert.ok(file.startsWith(path.join(svc.home, ".tavelo")), file);
  assert.equal(JSON.parse(fs.readFileSync(file, "utf8")).library_kind, "serato");
  await p.close();
});

// The kind buttons are the kinds the service reads, named as it names them; a kind it has no
// reader for is refused and changes nothing.
test("offers the kinds the service reads and refuses one it cannot read", { skip: serverMissing }, async () => {
  const p = await openStatus();
  const st = await client.get("/api/status");
  assert.ok(st.kinds.some((k) => k.name === "serato"));
  await p.locator('[data-testid="kind-serato"][aria-pressed="true"]').waitFor();
  assert.equal(await p.locator("#kinds button").count(), st.kinds.length);
  for (const k of st.kinds) assert.equal(await p.textContent(`[data-testid="kind-${k.name}"] b`), k.display_name);
  assert.equal(await p.textContent("#kind-now"), "reading " + st.kinds.find((k) => k.name === "serato").display_name);

  const unread = ["djay", "rekordbox", "virtualdj", "engine", "prolink"].find((k) => !st.kinds.some((x) => x.name === k));
  if (unread) {
    const config = path.join(svc.home, ".tavelo", "config.json");
    const before = fs.existsSync(config) ? fs.readFileSync(config, "utf8") : null;
    const res = await client.post("/api/library_kind", { kind: unread });
    assert.equal(res.ok, false);
    assert.match(res.error, new RegExp(`no reader for ${unread} libraries`));
    assert.equal(fs.existsSync(config) ? fs.readFileSync(config, "utf8") : null, before);
    const now = await client.get("/api/status");
    assert.equal(now.library_kind, "serato");
    assert.equal(now.tracks, st.tracks);
  }
  await p.close();
});

test("without a library it says why and loads the file the DJ points it at", { skip: serverMissing }, async () => {
  // Serato is the saved choice but its database is not where Serato keeps it.
  const lost = await startService({ name: "status-nolib", library: false, config: { library_kind: "serato" } });
  services.push(lost);
  const st = await api(lost).get("/api/status");
  assert.equal(st.no_library, true);
  const p = await openStatus(lost.base);
  await p.locator('[data-testid="no-library"]').waitFor({ state: "visible" });
  assert.equal(await p.textContent('[data-testid="boot-error"]'), st.boot_error);
  assert.ok(st.boot_error.length > 0);
  await p.screenshot({ path: path.join(ARTIFACTS, "status-no-library.png") });
  await assertAccessible(p, "status-no-library");

  // The DJ names the software, then the file.
  await p.click('[data-testid="kind-serato"]');
  // A path that does not exist is refused with the service's words.
  await p.fill('[data-testid="library-path"]', path.join(lost.home, "nowhere.sqlite"));
  await p.click('[data-testid="path-use"]');
  await eventually(async () => assert.equal(await p.textContent('[data-testid="library-message"]'), "that path doesn't exist"));

  const file = makeLibrary(path.join(lost.home, "elsewhere", "master.sqlite"), { tracks: 120 });
  await p.fill('[data-testid="library-path"]', file);
  await p.click('[data-testid="path-use"]');
  await eventually(async () => assert.equal(await p.textContent('[data-testid="library-message"]'), "Now reading Serato DJ."), { timeout: 60_000 });
  await p.locator('[data-testid="no-library"]').waitFor({ state: "hidden" });
  const now = await api(lost).get("/api/status");
  assert.equal(now.library_kind, "serato");
  assert.equal(now.library_paths.serato, file);
  await eventually(async () => assert.equal(await p.textContent('[data-testid="count-tracks"]'), now.tracks.toLocaleString("en-US")));
  await p.close();
});
