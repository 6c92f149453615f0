// The phone page against the real service: what it shows, and what a tap changes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { launchBrowser, onFakeClock, streamOpen, clockUntil } from "../lib/browser.mjs";
import { assertAccessible } from "../lib/axe.mjs";
import { startService, api, eventually, anyTrack, serverMissing, ARTIFACTS } from "../lib/service.mjs";

let svc, browser, client, page;

before(async () => {
  if (serverMissing) return;
  svc = await startService({ name: "phone" });
  client = api(svc);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await svc?.stop();
  svc?.cleanup();
});

async function openPhone() {
  page?.isClosed() === false && (await page.close());
  page = await browser.newPage({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 2 });
  page.on("pageerror", (e) => { throw e; });
  await page.goto(svc.base + "/");
  return page;
}
/** Clicks and waits for the answer to the POST it sends: the service answers after it has rescored. */
async function clickAndAnswer(p, selector, route) {
  const answered = p.waitForResponse((r) => r.request().method() === "POST" && new URL(r.url()).pathname === route);
  await p.click(selector);
  return (await answered).json();
}
const cardTitles = (p) => p.$$eval('[data-testid="suggestion"]', (cs) => cs.map((c) => c.querySelector('[data-testid="card-title"]').textContent));
const cardIds = (p) => p.$$eval('[data-testid="suggestion"]', (cs) => cs.map((c) => c.getAttribute("data-track-id")));

/** Waits until the page's five cards show exactly the service's suggestions, in order. */
async function cardsMatchService(p) {
  return eventually(async () => {
    const s = await client.get("/api/state");
    assert.equal(s.suggestions.length, 5, "the service offers five suggestions");
    assert.deepEqual(await cardIds(p), s.suggestions.map((x) => String(x.id)));
    assert.deepEqual(await cardTitles(p), s.suggestions.map((x) => x.title));
    return s;
  });
}

test("shows the playing track and five suggestions", { skip: serverMissing }, async () => {
  const { track } = await anyTrack(client);
  await client.post("/api/pick", { id: track.id });
  const p = await openPhone();
  await eventually(async () => assert.equal(await p.textContent('[data-testid="now-title"]'), track.title));
  if (track.artist) assert.equal(await p.textContent('[data-testid="now-artist"]'), track.artist);
  if (track.camelot) assert.equal(await p.textContent('[data-testid="now-key"]'), track.camelot);
  const s = await cardsMatchService(p);
  // The reason line and the marks of each card come from its suggestion.
  for (const [i, sug] of s.suggestions.entries()) {
    const card = p.locator('[data-testid="suggestion"]').nth(i);
    assert.equal(await card.locator('[data-testid="card-reason"]').textContent(), sug.reason || sug.why || "");
    assert.equal(await card.locator('[data-testid="card-new"]').count(), sug.new ? 1 : 0);
    assert.equal(await card.locator('[data-testid="card-wildcard"]').count(), sug.wildcard ? 1 : 0);
  }
  await p.screenshot({ path: path.join(ARTIFACTS, "phone-390x844.png") });
  await p.screenshot({ path: path.join(ARTIFACTS, "phone-390-full.png"), fullPage: true });
  await assertAccessible(p, "phone-playing");
});

/**
 * What of the now-playing row and the first five cards cannot be read whole: a title, reason,
 * tempo, key or genre that is cut off (ellipsis, clamped lines, or hidden past its panel's edge
 * or the screen's), and crate chips cut short. Also where the third card ends and whether the
 * crate row shows that it scrolls.
 */
const readability = (p) => p.evaluate(() => {
  const cut = [];
  const inside = (r, box) => r.left >= box.left - 1 && r.right <= box.right + 1 && r.top >= box.top - 1 && r.bottom <= box.bottom + 1;
  const screen = { left: 0, right: window.innerWidth, top: -1e9, bottom: 1e9 };
  const now = document.querySelector('[data-testid="now-playing"]');
  for (const id of ["now-title", "now-bpm", "now-key", "now-genre"]) {
    const n = now.querySelector(`[data-testid="${id}"]`);
    if (!n || !n.textContent) continue;
    const r = n.getBoundingClientRect();
    if (n.scrollWidth > n.clientWidth + 1 || n.scrollHeight > n.clientHeight + 1 || !inside(r, now.getBoundingClientRect()) || !inside(r, screen))
      cut.push(`now playing ${id}: ${n.textContent}`);
  }
  const cards = [...document.querySelectorAll('[data-testid="suggestion"]')].slice(0, 5);
  cards.forEach((card, i) => {
    const box = card.getBoundingClientRect();
    for (const id of ["card-title", "card-reason", "card-bpm", "card-key"]) {
      const n = card.querySelector(`[data-testid="${id}"]`);
      if (!n || !n.textContent) continue;
      const r = n.getBoundingClientRect();
      if (n.scrollWidth > n.clientWidth + 1 || n.scrollHeight > n.clientHeight + 1 || !inside(r, box) || !inside(r, screen))
        cut.push(`card ${i + 1} ${id}: ${n.textContent}`);
    }
  });
  for (const chip of document.querySelectorAll('[data-testid="crate"]'))
    if (chip.scrollWidth > chip.clientWidth + 1) cut.push(`crate chip: ${chip.textContent}`);
  const row = document.querySelector('[data-testid="crates"]');
  const more = document.querySelector('[data-testid="crates-more"]');
  return {
    cut,
    filled: document.querySelectorAll('[data-testid="suggestion"]:not(.empty)').length,
    thirdBottom: cards[2] ? cards[2].getBoundingClientRect().bottom : Infinity,
    height: window.innerHeight,
    rowScrolls: row.scrollWidth > row.clientWidth + 1,
    moreShown: !!more && getComputedStyle(more).display !== "none",
  };
});

// The headers of an intercepted state request without its tag. The page asks with the tag of
// the state it shows, and an unchanged state answers 304 without a body; a test that rewrites
// the answer needs the whole one.
function fullAnswer(route) {
  const headers = { ...route.request().headers() };
  delete headers["if-none-match"];
  return headers;
}

test("every title and reason of the five cards reads whole on phones, three above the fold", { skip: serverMissing }, async () => {
  const st = await client.get("/api/state");
  if (!st.current) await client.post("/api/pick", { id: (await anyTrack(client)).track.id });
  for (const [width, height] of [[360, 640], [390, 844], [430, 932]]) {
    const p = await browser.newPage({ viewport: { width, height }, deviceScaleFactor: 2 });
    p.on("pageerror", (e) => { throw e; });
    // A genre as long as the usual ones get, beside a tempo, a key and the time on air.
    await p.route("**/api/state", async (route) => {
      const res = await route.fetch({ headers: fullAnswer(route) });
      const s = await res.json();
      if (s.current) s.current.genre = "Progressive House";
      await route.fulfill({ response: res, json: s });
    });
    await p.goto(svc.base + "/");
    await cardsMatchService(p);
    await p.locator('[data-testid="now-genre"]').waitFor();
    const r = await readability(p);
    await p.screenshot({ path: path.join(ARTIFACTS, `phone-${width}x${height}.png`) });
    assert.equal(r.filled, 5);
    assert.deepEqual(r.cut, [], `cut off at ${width}x${height}`);
    assert.equal(r.moreShown, r.rowScrolls, `the crate row shows that it scrolls at ${width}x${height}`);
    if (width === 390) assert.ok(r.thirdBottom <= r.height, `the third card ends at ${r.thirdBottom}, below the fold at ${r.height}`);
    await p.unrouteAll({ behavior: "wait" });  // no rewrite outlives its page
    await p.close();
  }
});

test("long titles and reasons make a card taller, never cut off", { skip: serverMissing }, async () => {
  const p = await openPhone();
  await cardsMatchService(p);
  const heights = () => p.$$eval('[data-testid="suggestion"]', (cs) => cs.map((c) => c.getBoundingClientRect().height));
  const usual = await heights();
  const long = "Extended Twelve Inch Vocal Mix of a Very Long Title (Original Club Edit Remastered)";
  const why = "played 3x · +1 on the wheel · 124 BPM · Deep House · right for this point in the set · " +
              "from [2024-02-01] Rooftop Sunset Session · your past sets often went this way · wildcard";
  await p.route("**/api/state", async (route) => {
    const res = await route.fetch({ headers: fullAnswer(route) });
    const s = await res.json();
    s.suggestions[0].title = long;
    s.suggestions[0].reason = why;
    s.suggestions[1].reason = why + " · " + why;
    await route.fulfill({ response: res, json: s });
  });
  await eventually(async () => assert.equal(await p.locator('[data-testid="card-title"]').first().textContent(), long));
  assert.deepEqual((await readability(p)).cut, []);
  const grown = await heights();
  assert.ok(grown[1] > usual[1], "a longer reason makes its card taller");
  // The other cards keep their size.
  assert.deepEqual(grown.slice(2), usual.slice(2));
  await p.screenshot({ path: path.join(ARTIFACTS, "phone-long-text.png"), fullPage: true });
  await p.unrouteAll({ behavior: "wait" });
});

test("the page can be added to the home screen: a served manifest and icon, and it asks", { skip: serverMissing }, async () => {
  const p = await openPhone();
  const href = await p.$eval('link[rel="manifest"]', (l) => l.href);
  const manifest = await (await fetch(href)).json();
  assert.equal(manifest.start_url, "/");
  for (const icon of manifest.icons) {
    const r = await fetch(new URL(icon.src, href));
    assert.equal(r.status, 200, icon.src);
    assert.equal(r.headers.get("content-type"), icon.type);
  }
  const ask = p.locator('[data-testid="add-to-home"]');
  await ask.waitFor({ state: "visible" });
  await p.click('[data-testid="add-to-home-dismiss"]');
  await ask.waitFor({ state: "hidden" });
  await p.reload();
  await cardsMatchService(p);
  assert.equal(await ask.isVisible(), false, "once dismissed, it does not ask again");
});

test("a tap on a suggestion makes it the playing track", { skip: serverMissing }, async () => {
  const p = await openPhone();
  const s = await cardsMatchService(p);
  const chosen = s.suggestions[1];
  await p.locator('[data-testid="suggestion"]').nth(1).locator('[data-testid="card-pick"]').click();
  await eventually(async () => assert.equal(await p.textContent('[data-testid="now-title"]'), chosen.title));
  const after = await client.get("/api/state");
  assert.equal(String(after.current.id), String(chosen.id));
  assert.equal(after.source, "manual");
  // The new track gets its own suggestions, and the page follows them.
  const next = await cardsMatchService(p);
  assert.ok(!next.suggestions.some((x) => String(x.id) === String(chosen.id)), "the playing track is not suggested after itself");
  await assertAccessible(p, "phone-taken");
  // The small link at the foot opens tonight's list, which now ends with the picked track.
  const link = p.locator('[data-testid="setlist-link"]');
  assert.equal(await link.textContent(), "Tonight's set list");
  const list = await (await fetch(new URL(await link.getAttribute("href"), svc.base))).text();
  assert.ok(list.trimEnd().endsWith(chosen.title), list);
});

test("a verdict shows on its card, survives a reload and clears on a second tap", { skip: serverMissing }, async () => {
  let p = await openPhone();
  const s = await cardsMatchService(p);
  const id = String(s.suggestions[0].id);
  const card = () => p.locator(`[data-testid="suggestion"][data-track-id="${id}"]`);
  await card().locator('[data-testid="verdict-yes"]').click();
  await eventually(async () => {
    const st = await client.get("/api/state");
    assert.equal(st.suggestions.find((x) => String(x.id) === id)?.rating, "yes");
  });
  p = await openPhone();
  await eventually(async () => {
    assert.equal(await card().getAttribute("data-rating"), "yes");
    assert.equal(await card().locator('[data-testid="verdict-yes"]').getAttribute("aria-pressed"), "true");
    assert.equal(await card().locator('[data-testid="verdict-no"]').getAttribute("aria-pressed"), "false");
  });
  await assertAccessible(p, "phone-verdict");
  await card().locator('[data-testid="verdict-yes"]').click();
  await eventually(async () => {
    const st = await client.get("/api/state");
    const sug = st.suggestions.find((x) => String(x.id) === id);
    assert.ok(!sug || sug.rating === null, "the verdict is cleared");
    if (sug) assert.equal(await card().getAttribute("data-rating"), null);
  });
});

test("the lean control changes the suggestions", { skip: serverMissing }, async () => {
  const p = await openPhone();
  await cardsMatchService(p);
  assert.equal((await clickAndAnswer(p, '[data-testid="lean--2"]', "/api/controls")).controls.lean, -2);
  const familiar = (await cardsMatchService(p)).suggestions.map((x) => String(x.id));
  assert.equal((await clickAndAnswer(p, '[data-testid="lean-2"]', "/api/controls")).controls.lean, 2);
  const fresh = (await cardsMatchService(p)).suggestions.map((x) => String(x.id));
  assert.notDeepEqual(fresh, familiar, "leaning from familiar to fresh changes the list");
  assert.equal(await p.getAttribute('[data-testid="lean-2"]', "aria-pressed"), "true");
  assert.equal(await p.getAttribute('[data-testid="lean--2"]', "aria-pressed"), "false");
  assert.equal((await clickAndAnswer(p, '[data-testid="lean-0"]', "/api/controls")).controls.lean, 0);
});

test("a search result can be picked", { skip: serverMissing }, async () => {
  const p = await openPhone();
  const st = await client.get("/api/state");
  const { track, query } = await anyTrack(client, [st.current?.id]);
  await p.fill('[data-testid="search-input"]', query);
  const result = p.locator(`[data-testid="search-result"][data-track-id="${track.id}"]`);
  await result.waitFor();
  // The page lists what the service found, no more and no less.
  const found = await client.get("/api/search?q=" + encodeURIComponent(query));
  assert.equal(await p.locator('[data-testid="search-result"]').count(), found.length);
  await result.click();
  await eventually(async () => assert.equal(await p.textContent('[data-testid="now-title"]'), track.title));
  assert.equal(String((await client.get("/api/state")).current.id), String(track.id));
  assert.equal(await p.inputValue('[data-testid="search-input"]'), "", "the search clears after a pick");
});

test("track names are shown as text, never as markup", { skip: serverMissing }, async () => {
  const p = await openPhone();
  const hostile = '<img src=x onerror="window.__pwned=1">Track & <b>bold</b>';
  // The real snapshot with hostile names, as a DJ library or an audience request could hold them.
  await p.route("**/api/state", async (route) => {
    const res = await route.fetch({ headers: fullAnswer(route) });
    const s = await res.json();
    if (s.current) s.current.title = hostile;
    for (const sug of s.suggestions) sug.artist = hostile;
    s.requests = [{ id: 1, track_id: "x", artist: hostile, title: hostile, note: hostile, who: hostile, votes: 2, at: 0,
                    fit: null, why: "", playable: false, bpm: null, camelot: "", new: false }];
    await route.fulfill({ response: res, json: s });
  });
  await eventually(async () => assert.equal(await p.textContent('[data-testid="now-title"]'), hostile));
  assert.equal(await p.textContent('[data-testid="request"] .t'), hostile);
  assert.equal(await p.locator("main img").count(), 0, "no element came from a track name");
  assert.equal(await p.$$eval("main *", (ns) => ns.filter((n) => n.textContent === "bold").length), 0);
  assert.equal(await p.evaluate(() => window.__pwned), undefined);
  await p.unrouteAll({ behavior: "wait" });
});

test("an unreachable service shows a banner and keeps the last state", { skip: serverMissing }, async () => {
  const p = await openPhone();
  await cardsMatchService(p);
  const title = await p.textContent('[data-testid="now-title"]');
  await p.route("**/api/state", (route) => route.abort("connectionrefused"));
  await p.locator('[data-testid="offline-banner"]').waitFor({ state: "visible" });
  assert.equal(await p.textContent('[data-testid="now-title"]'), title);
  assert.equal(await p.locator('[data-testid="suggestion"]:not(.empty)').count(), 5);
  await p.screenshot({ path: path.join(ARTIFACTS, "phone-offline.png") });
  await assertAccessible(p, "phone-offline");
  await p.unroute("**/api/state");
  await p.locator('[data-testid="offline-banner"]').waitFor({ state: "hidden" });
});

test("with its stream open, a phone that cannot fetch the state asks on every poll until it can", { skip: serverMissing }, async () => {
  await client.post("/api/pick", { id: (await anyTrack(client)).track.id });
  page?.isClosed() === false && (await page.close());
  const p = (page = await browser.newPage({ viewport: { width: 390, height: 844 } }));
  p.on("pageerror", (e) => { throw e; });
  await onFakeClock(p);
  await p.goto(svc.base + "/");
  await cardsMatchService(p);
  await eventually(async () => assert.ok(await streamOpen(p), "the event stream is open"));
  // The stream stays open while the state cannot be had, as on weak wifi. Polls come every
  // second, the fifth of them fetching; after a failure they come every 2 s, then 3 s.
  await p.route("**/api/state", (route) => route.abort("connectionrefused"));
  const banner = p.locator('[data-testid="offline-banner"]');
  const shown = await clockUntil(p, () => banner.isVisible());
  // At most five polls to the first failure and the next poll to the second: 7 s. Fetching only
  // every fifth poll, the second failure would take 10 s more.
  assert.ok(shown <= 10000, `banner after ${shown} ms of polling`);
  assert.ok(await streamOpen(p), "the stream stayed open");
  await p.unroute("**/api/state");
  // Failing, it polls every 3 s, and the first answer clears the banner.
  const cleared = await clockUntil(p, async () => !(await banner.isVisible()));
  assert.ok(cleared <= 8000, `banner cleared after ${cleared} ms of polling`);
  await p.close();
});
