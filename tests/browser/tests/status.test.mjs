// The status page of the desktop window: library choice, counts, the phone address and its code.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { launchBrowser, onFakeClock, streamOpen, clockUntil } from "../lib/browser.mjs";
import { assertAccessible } from "../lib/axe.mjs";
import { startService, api, eventually, makeLibrary, anyTrack, serverMissing, isolatedNetwork, ARTIFACTS } from "../lib/service.mjs";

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

test("with its stream open, a status page that cannot fetch asks on every poll until it can", { skip: serverMissing }, async () => {
  const p = await browser.newPage({ viewport: { width: 420, height: 760 } });
  p.on("pageerror", (e) => { throw e; });
  await onFakeClock(p);
  await p.goto(svc.base + "/status");
  const st = await client.get("/api/status");
  await eventually(async () => assert.equal(await p.textContent('[data-testid="count-tracks"]'), st.tracks.toLocaleString("en-US")));
  await eventually(async () => assert.ok(await streamOpen(p), "the event stream is open"));
  // Polls come every 2 s, the fifth of them fetching while the stream is open.
  await p.route("**/api/status", (route) => route.abort("connectionrefused"));
  const banner = p.locator('[data-testid="offline-banner"]');
  const shown = await clockUntil(p, () => banner.isVisible());
  // At most five polls to the first failure and the next one to the second: 12 s. Fetching only
  // every fifth poll, the second failure would take 10 s more.
  assert.ok(shown <= 16000, `banner after ${shown} ms of polling`);
  assert.ok(await streamOpen(p), "the stream stayed open");
  await p.unroute("**/api/status");
  const cleared = await clockUntil(p, async () => !(await banner.isVisible()));
  assert.ok(cleared <= 6000, `banner cleared after ${cleared} ms of polling`);
  assert.equal(await p.textContent('[data-testid="count-tracks"]'), st.tracks.toLocaleString("en-US"));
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

// Tonight's set list on the status page: the tracks in order with the taken suggestion marked,
// the text copied, and each form downloaded under the night's file name with what the service
// answers. Every play counts here (a skip is a unit test's business, on a fake clock).
test("the set list card lists the night, copies it and downloads each form", { skip: serverMissing }, async () => {
  const night = await startService({ name: "status-setlist", args: ["--setlist-min-play-s", "0"] });
  services.push(night);
  const c = api(night);
  const { track: first } = await anyTrack(c);
  await c.post("/api/pick", { id: first.id });
  const offered = (await c.get("/api/state")).suggestions;
  assert.ok(offered.length > 0);
  const taken = offered[0];
  await c.post("/api/pick", { id: taken.id });
  const now = (await c.get("/api/state")).suggestions.map((x) => x.id);
  const { track: last } = await anyTrack(c, [first.id, taken.id, ...now]);
  await c.post("/api/pick", { id: last.id });
  const titles = [first.title, taken.title, last.title];

  const context = await browser.newContext({ viewport: { width: 420, height: 760 }, acceptDownloads: true });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: night.base });
  const p = await context.newPage();
  p.on("pageerror", (e) => { throw e; });
  await p.goto(night.base + "/status");
  const rows = p.locator('[data-testid="setlist-track"]');
  await eventually(async () => assert.equal(await rows.count(), 3));
  for (let i = 0; i < 3; ++i) assert.match(await rows.nth(i).textContent(), new RegExp(escapeRe(titles[i])));
  assert.equal(await rows.nth(1).locator('[data-testid="setlist-suggested"]').count(), 1);
  assert.equal(await p.locator('[data-testid="setlist-suggested"]').count(), 1);
  await p.locator('[data-testid="setlist"]').scrollIntoViewIfNeeded();
  await p.screenshot({ path: path.join(ARTIFACTS, "status-setlist.png") });
  await assertAccessible(p, "status-setlist");

  const text = await (await fetch(night.base + "/api/setlist.txt")).text();
  await p.click('[data-testid="setlist-copy"]');
  await eventually(async () => assert.equal(await p.textContent('[data-testid="setlist-message"]'), "Copied 3 tracks."));
  assert.equal(await p.evaluate(() => navigator.clipboard.readText()), text);
  const lines = text.trimEnd().split("\n");
  assert.equal(lines.length, 4);
  for (let i = 0; i < 3; ++i) assert.ok(lines[i + 1].endsWith(titles[i]), lines[i + 1]);

  const date = lines[0].match(/^Tavelo set list, (\d{4}-\d\d-\d\d), from \d\d:\d\d$/)[1];
  for (const ext of ["txt", "csv", "m3u8", "cue"]) {
    const [download] = await Promise.all([p.waitForEvent("download"), p.click(`[data-testid="setlist-download-${ext}"]`)]);
    assert.equal(download.suggestedFilename(), `tavelo-${date}.${ext}`);
    const saved = path.join(ARTIFACTS, `setlist-download.${ext}`);
    await download.saveAs(saved);
    // The last track's played_s (the CSV's fourth column) counts on until now: the download
    // and a later fetch may be a second apart there.
    const stable = (body) => ext !== "csv" ? body
      : body.split("\r\n").map((row) => row.replace(/^((?:[^,]*,){3})\d+,/, "$1*,")).join("\r\n");
    assert.equal(stable(fs.readFileSync(saved, "utf8")), stable(await (await fetch(night.base + "/api/setlist." + ext)).text()));
  }
  const csv = fs.readFileSync(path.join(ARTIFACTS, "setlist-download.csv"), "utf8").split("\r\n");
  assert.equal(csv[0], "position,start_utc,offset_s,played_s,artist,title,bpm,key,deck,from_suggestion,file");
  assert.equal(csv.length, 5, "a header, three rows and the final line end");
  await context.close();
});

function escapeRe(s) { return s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"); }

test("the kind in use shows the file it read and its tracks", { skip: serverMissing }, async () => {
  const st = await client.get("/api/status");
  const inUse = st.kinds.find((k) => k.name === st.library_kind);
  assert.equal(inUse.found, true);
  assert.equal(inUse.path, st.library_path);
  assert.equal(inUse.tracks, st.tracks);
  assert.equal(fs.realpathSync(st.library_path), fs.realpathSync(svc.dbPath));
  const p = await openStatus();
  const loaded = p.locator('[data-testid="loaded-library"]');
  await loaded.waitFor({ state: "visible" });
  const text = await loaded.textContent();
  assert.ok(text.startsWith(st.library_path + " \u00b7 " + st.tracks.toLocaleString("en-US") + " tracks \u00b7 read at "), text);
  // A library as it should be carries no notice.
  assert.equal(await p.isVisible('[data-testid="library-notice"]'), false);
  await p.close();
});

// An empty home: no DJ software, so the service takes the network kind, which waits for units.
// That kind may reach the network, so this runs only in the test run's own namespace.
test("with no DJ software found both pages say so and what to do", { skip: serverMissing || (!isolatedNetwork && "needs the test run's network namespace") }, async () => {
  const empty = await startService({ name: "status-empty-home", library: false });
  services.push(empty);
  const st = await api(empty).get("/api/status");
  assert.equal(st.no_library, undefined);
  assert.match(st.notice, /^No DJ software was found on this computer\. Tavelo is waiting for .+ on the network\./);
  assert.match(st.notice, /--library-kind KIND PATH/);
  assert.match(fs.readFileSync(empty.logFile, "utf8"), /No DJ software was found on this computer/);

  const p = await openStatus(empty.base);
  const banner = p.locator('[data-testid="library-notice"]');
  await banner.waitFor({ state: "visible" });
  assert.equal((await banner.textContent()).trim(), st.notice);
  await p.screenshot({ path: path.join(ARTIFACTS, "status-empty-home.png") });
  await assertAccessible(p, "status-empty-home");
  await p.close();

  const phone = await browser.newPage({ viewport: { width: 390, height: 844 } });
  phone.on("pageerror", (e) => { throw e; });
  await phone.goto(empty.base + "/");
  const onPhone = phone.locator('[data-testid="library-notice"]');
  await onPhone.waitFor({ state: "visible" });
  assert.equal(await onPhone.textContent(), st.notice);
  await phone.screenshot({ path: path.join(ARTIFACTS, "phone-empty-home.png") });
  await assertAccessible(phone, "phone-empty-home");
  await phone.close();
});
