// Development aid only: serves the three pages with canned state shaped like the real service's
// JSON, so the pages can be worked on before (or without) a build. The committed tests never use
// it; they run against the real tavelo-server.
//
//   node tests/browser/dev/mock-server.mjs [--port 7788] [--scene busy|empty|nolib|plan]
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const UI = path.resolve(here, "../../../src/server/ui");
const args = process.argv.slice(2);
const opt = (name, dflt) => { const i = args.indexOf("--" + name); return i >= 0 ? args[i + 1] : dflt; };
const PORT = Number(opt("port", "7788"));
let SCENE = opt("scene", "busy");
// "auto": like the real service in a test HOME: no library unless Serato's database is in place.
if (SCENE === "auto") SCENE = fs.existsSync(path.join(process.env.HOME || "", ".serato/Library/master.sqlite")) ? "empty" : "nolib";
const libraryPaths = {};
const DEVICE = opt("device", "computer");

const ARTISTS = ["Kerri Chandler", "Honey Dijon", "Peggy Gou", "DJ Koze", "Floating Points", "Sébastien Léger",
  "Âme", "Moodymann", "Folamour", "Jayda G", "Fred again..", "Bicep", "Four Tet", "Ron Trent", "Channel Tres"];
const TITLES = ["Rain", "Midnight Express", "It Makes You Forget (Itgehane)", "Pick Up", "Silhouettes (I, II & III)",
  "Lost Memories", "Rej", "Shades of Jae", "Ivory Tower", "Both of Us", "Delilah (pull me out of this)", "Glue",
  "Baby", "Morning Factory", "Topdown", "A very long title that goes on and on (Extended Club Mix) <b>not bold</b>",
  "Deep Inside", "Orbit", "Sunday Dub", "Café del Mar"];
const GENRES = ["House", "Deep House", "Techno", "Disco", "Minimal / Deep Tech", "Afro House"];
const CRATES = ["Warmup", "Peak time", "Sunday disco", "Closing", "Deep & dubby", "Vinyl rips"];

function rnd(seed) { let s = seed; return () => (s = (s * 1103515245 + 12345) % 2147483648) / 2147483648; }
const r = rnd(7);
const tracks = new Map();
for (let i = 1; i <= 60; i++) {
  const bpm = Math.round((118 + r() * 12) * 10) / 10;
  const plays = r() < 0.3 ? 0 : Math.floor(r() * 14);
  tracks.set(i, {
    id: i, artist: ARTISTS[i % ARTISTS.length], title: TITLES[i % TITLES.length] + (i > 20 ? " " + (i % 7 + 1) : ""),
    bpm: r() < 0.05 ? null : bpm, camelot: r() < 0.05 ? "" : `${1 + Math.floor(r() * 12)}${r() < 0.6 ? "A" : "B"}`,
    genre: GENRES[i % GENRES.length], plays, new: plays === 0, crates: [CRATES[i % 6], CRATES[(i + 2) % 6]],
  });
}
const state = {
  kind: SCENE === "nolib" ? null : "serato", current: null, source: "waiting", deck: "", played: [],
  ratings: {}, controls: { lean: 0, lift: false, crate: "" }, requestsOpen: true, took: 0,
  requests: [], plan: null, loginEnabled: false,
};
const trackJson = (t) => ({ id: t.id, artist: t.artist, title: t.title, bpm: t.bpm, camelot: t.camelot, genre: t.genre, plays: t.plays, new: t.new });

function setCurrent(id, source, deck = "") {
  if (state.current === id) return;
  state.current = id; state.source = source; state.deck = deck;
  if (!state.played.includes(id)) state.played.push(id);
}
function suggestions() {
  if (!state.current) return [];
  const cur = tracks.get(state.current);
  const pool = [...tracks.values()].filter((t) => t.id !== cur.id && !state.played.includes(t.id) && state.ratings[t.id] !== "no"
    && (!state.controls.crate || t.crates.includes(state.controls.crate)));
  const lean = state.controls.lean;
  const scored = pool.map((t) => {
    const h = t.camelot === cur.camelot ? 1 : 0.5;
    const tempo = cur.bpm && t.bpm ? 1 - Math.min(1, Math.abs(t.bpm - cur.bpm) / 10) : 0.4;
    const nov = t.new ? 1 : 1 / (1 + t.plays);
    const yes = state.ratings[t.id] === "yes" ? 0.3 : 0;
    return { t, score: 0.3 * h + 0.3 * tempo + 0.2 * nov * (1 + lean) + yes + ((t.id * 7919 + cur.id * 31) % 100) / 1000 };
  }).sort((a, b) => b.score - a.score).slice(0, 5);
  return scored.map(({ t, score }, i) => ({
    ...trackJson(t),
    reason: [t.plays ? `played ${t.plays}x` : "never played", t.camelot === cur.camelot ? "same key" : "+1 on the wheel",
      t.bpm ? `${t.bpm} BPM` : "", t.genre, i === 1 ? "from " + t.crates[0] : "", i === 4 && lean >= 0 ? "wildcard" : ""].filter(Boolean).join(" · "),
    why: i === 2 ? "moves the set on · same key" : "same key", crate: i === 1 ? t.crates[0] : "",
    score: Math.round(score * 1000) / 1000, wildcard: i === 4 && lean >= 0, goto: i === 3 && lean < 0,
    rating: state.ratings[t.id] || null,
  }));
}
// Tonight's list from the tracks played: one every 5.5 minutes from 22:00, every third a taken
// suggestion, one skip left out.
function setList() {
  const start = new Date(); start.setHours(22, 0, 0, 0);
  const t0 = start.getTime() / 1000;
  return { date: start.toISOString().slice(0, 10), first_start: "22:00", left_out: state.played.length > 2 ? 1 : 0,
    tracks: state.played.map((id, i) => { const t = tracks.get(id); return { position: i + 1, start: t0 + i * 330, offset_s: i * 330, played_s: 330,
      artist: t.artist, title: t.title, bpm: t.bpm, key: t.camelot, deck: String(1 + (i % 2)), from_suggestion: i % 3 === 1, file: "" }; }) };
}
function planState() {
  if (!state.plan) return null;
  const byTid = (tid) => [...tracks.values()].find((t) => "tid" + t.id === tid);
  const now = state.current ? "tid" + state.current : null;
  const playedT = new Set(state.played.map((id) => "tid" + id));
  const list = state.plan.tracks.map((p) => ({ ...p, state: p.track_id === now ? "playing" : playedT.has(p.track_id) ? "played" : "",
    local_id: byTid(p.track_id) ? byTid(p.track_id).id : null }));
  let pos = -1; list.forEach((p, i) => { if (p.state) pos = i; });
  let next = null; for (let i = pos + 1; i < list.length; i++) if (!list[i].state) { next = i; break; }
  return { id: state.plan.id, name: state.plan.name, series: state.plan.series, tracks: list, pos, next,
    off_plan: !!now && !list.some((p) => p.track_id === now) && next !== null, replanned: !!state.plan.replanned };
}
function snapshot() {
  const cur = state.current ? tracks.get(state.current) : null;
  let crates = cur ? cur.crates.slice(0, 12) : [];
  if (state.controls.crate && !crates.includes(state.controls.crate)) crates = [state.controls.crate, ...crates];
  return { source: state.source, library_kind: state.kind, device: DEVICE, deck: state.deck, played: state.played.length,
    current: cur ? trackJson(cur) : null, requests: state.requests, requests_open: state.requestsOpen, remote: SCENE === "busy",
    suggestions_for: cur ? cur.id : null, plan: planState(), controls: { ...state.controls, crates }, suggestions: suggestions() };
}
function status() {
  const base = { phone_url: `http://192.168.1.23:${PORT}`, overlay_url: `http://localhost:${PORT}/overlay`, device: DEVICE,
    available_kinds: ["serato", "rekordbox", "engine", "prolink"], library_paths: SCENE === "busy" ? { rekordbox: "/Users/dj/Library/Pioneer/rekordbox/master.db" } : libraryPaths,
    version: "0.3.75" };
  if (!state.kind) return { ...base, no_library: true, boot_error: "No Serato library found. Pass the path to master.sqlite explicitly if your install is somewhere unusual.",
    boot_failed_kind: null, library_kind: null };
  const cur = state.current ? tracks.get(state.current) : null;
  return { ...base, quit: "Quit Tavelo", login_item: { supported: SCENE !== "empty", enabled: state.loginEnabled },
    played_tonight: state.played.length, took_suggestions: state.took, library_kind: state.kind, tracks: tracks.size * 52,
    curated_crates: 14, full_trust: 1288, live: state.source !== "manual" && state.source !== "waiting", current: cur ? trackJson(cur) : null,
    remote: SCENE === "busy", host: SCENE === "busy", update_available: SCENE === "busy" ? "0.3.80" : null, update_url: "",
    host_configured: SCENE === "busy", host_sync_error: "", machine_id: "dj-laptop", engine_units: state.kind === "engine" ? ["SC6000 (player 1)"] : [],
    recent_log: ["21:02:13  learned from 1,204 transitions", "21:14:55  Serato: deck 2 loaded Rain", "21:15:40  listener requests: connected via hosted page (https://host.invalid/requests)"] };
}
function onAir() {
  if (!state.current || state.source === "waiting") return null;
  return { ...trackJson(tracks.get(state.current)), deck: state.deck };
}
function qr() {
  // A fake code: the real one comes from the service.
  let p = ""; const rr = rnd(3);
  for (let y = 0; y < 25; y++) for (let x = 0; x < 25; x++) {
    const finder = (a, b) => a < 7 && b < 7 && (a === 0 || a === 6 || b === 0 || b === 6 || (a > 1 && a < 5 && b > 1 && b < 5));
    const on = finder(x, y) || finder(24 - x, y) || finder(x, 24 - y) || (!(x < 8 && y < 8) && !(x > 16 && y < 8) && !(x < 8 && y > 16) && rr() < 0.5);
    if (on) p += `M${(x + 2) * 10} ${(y + 2) * 10}h10v10h-10z`;
  }
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 290 290"><rect width="290" height="290" fill="#fff"/><path d="${p}" fill="#000"/></svg>`;
}

if (SCENE === "busy" || SCENE === "plan") {
  setCurrent(3, "serato", "2");
  state.ratings[5] = "yes";
  state.requests = [
    { id: 41, track_id: "tid9", artist: tracks.get(9).artist, title: tracks.get(9).title, note: "for my birthday!!", who: "Mia", votes: 3, at: 0,
      fit: 0.612, why: "same key · 124 BPM", playable: true, bpm: tracks.get(9).bpm, camelot: tracks.get(9).camelot, new: false },
    { id: 42, track_id: "zz", artist: "Daft Punk", title: "One More Time", note: "", who: "", votes: 1, at: 0,
      fit: null, why: "", playable: false, bpm: null, camelot: "", new: false },
  ];
}
if (SCENE === "plan") {
  state.plan = { id: 7, name: "Friday at Kantine", series: "Residency", tracks: [3, 8, 12, 15, 22].map((i) => ({ track_id: "tid" + i,
    artist: tracks.get(i).artist, title: tracks.get(i).title, key: tracks.get(i).camelot, bpm: tracks.get(i).bpm, genre: "House" })) };
}

const send = (res, code, type, body) => {
  res.writeHead(code, { "Content-Type": type, "Content-Length": Buffer.byteLength(body), "Cache-Control": "no-store" });
  res.end(body);
};
const json = (res, v, code = 200) => send(res, code, "application/json", JSON.stringify(v));
const page = (name) => fs.readFileSync(path.join(UI, name), "utf8");

http.createServer((req, res) => {
  const url = new URL(req.url, "http://x");
  let body = "";
  req.on("data", (c) => (body += c));
  req.on("end", () => {
    let b = {};
    if (req.method === "POST") { try { b = body ? JSON.parse(body) : {}; } catch { return json(res, { ok: false, error: "bad request" }, 400); } }
    const p = url.pathname;
    if (req.method === "GET") {
      if (p === "/status") return send(res, 200, "text/html; charset=utf-8", page("status.html"));
      if (p === "/api/status") return json(res, status());
      if (p === "/api/qr.svg") return send(res, 200, "image/svg+xml", qr());
      if (!state.kind) return send(res, 503, "text/plain", "tavelo hasn't found a DJ library yet -- open /status and browse for one");
      if (p === "/") return send(res, 200, "text/html; charset=utf-8", page("phone.html"));
      if (p === "/overlay") return send(res, 200, "text/html; charset=utf-8", page("overlay.html").replaceAll("__TAVELO_ANIM__", DEVICE === "tablet" ? "fade" : "slide"));
      if (p === "/api/state") return json(res, snapshot());
      if (p === "/api/nowplaying") { const a = onAir(); return json(res, a ? { playing: true, ...a } : { playing: false }); }
      if (p === "/api/setlist.json") return json(res, setList());
      if (p === "/api/setlist.txt") {
        const l = setList();
        return send(res, 200, "text/plain; charset=utf-8", `Tavelo set list, ${l.date}` + (l.tracks.length ? `, from ${l.first_start}` : "") + "\n" +
          l.tracks.map((t) => `${String(Math.floor(t.offset_s / 60)).padStart(2, "0")}:${String(t.offset_s % 60).padStart(2, "0")}  ${t.artist} - ${t.title}\n`).join(""));
      }
      if (p === "/api/plans") return json(res, { ok: true, plans: [{ id: 7, name: "Friday at Kantine", series: "Residency", tracks: [] }, { id: 8, name: "Sunday rooftop", series: "" }], error: "" });
      if (p === "/api/search") {
        const q = (url.searchParams.get("q") || "").trim().toLowerCase();
        if (q.length < 2) return json(res, []);
        return json(res, [...tracks.values()].filter((t) => `${t.artist} ${t.title}`.toLowerCase().includes(q)).slice(0, 25)
          .map((t) => ({ ...trackJson(t), rating: state.ratings[t.id] || null })));
      }
      return send(res, 404, "text/plain", "not found");
    }
    if (p === "/api/library_kind") {
      if (!["serato", "djay", "rekordbox", "virtualdj", "engine", "prolink"].includes(b.kind)) return json(res, { ok: false, error: "unknown library kind" });
      if (!status().available_kinds.includes(b.kind)) return json(res, { ok: false, error: `no ${b.kind} library found on this machine` });
      const switched = state.kind !== b.kind; state.kind = b.kind;
      return setTimeout(() => json(res, { ok: true, kind: b.kind, switched }), 900);
    }
    if (p === "/api/library_path") {
      const pth = String(b.path || "").trim();
      if (pth && !fs.existsSync(pth)) return json(res, { ok: false, error: "that path doesn't exist" });
      if (pth) libraryPaths[b.kind] = pth; else delete libraryPaths[b.kind];
      state.kind = b.kind; return json(res, { ok: true, kind: b.kind, switched: true });
    }
    if (!state.kind) return send(res, 503, "text/plain", "tavelo hasn't found a DJ library yet -- open /status and browse for one");
    const sugIds = suggestions().map((s) => s.id);
    switch (p) {
      case "/api/pick": if (tracks.has(Number(b.id))) { if (sugIds.includes(Number(b.id))) state.took++; setCurrent(Number(b.id), "manual"); } return json(res, snapshot());
      case "/api/rate": if (b.verdict === "yes" || b.verdict === "no") state.ratings[b.id] = b.verdict; else delete state.ratings[b.id]; return json(res, snapshot());
      case "/api/controls":
        if ("lean" in b) state.controls.lean = Math.max(-2, Math.min(2, Math.trunc(Number(b.lean)) || 0));
        if ("lift" in b) state.controls.lift = !!b.lift;
        if ("crate" in b) state.controls.crate = CRATES.includes(b.crate) ? b.crate : "";
        return json(res, snapshot());
      case "/api/request":
        if (b.action === "play") { const t = [...tracks.values()].find((x) => "tid" + x.id === b.track_id); if (t) setCurrent(t.id, "manual"); }
        state.requests = state.requests.filter((x) => x.id !== b.id); return json(res, snapshot());
      case "/api/requests_open": state.requestsOpen = b.open !== false; return json(res, snapshot());
      case "/api/reset": state.current = null; state.source = "waiting"; state.played = []; state.took = 0; return json(res, snapshot());
      case "/api/plan/load": state.plan = { id: 7, name: "Friday at Kantine", series: "Residency", tracks: [3, 8, 12].map((i) => ({ track_id: "tid" + i, artist: tracks.get(i).artist, title: tracks.get(i).title, key: tracks.get(i).camelot, bpm: tracks.get(i).bpm, genre: "House" })) }; return json(res, { ...snapshot(), plan_error: "" });
      case "/api/plan/clear": state.plan = null; return json(res, snapshot());
      case "/api/plan/replan": return json(res, { ...snapshot(), plan_error: "Re-planning needs a connection to Tavelo Cloud." });
      case "/api/login_item": state.loginEnabled = !!b.enabled; return json(res, { ok: true, supported: true, enabled: state.loginEnabled });
      case "/api/diagnostics": {
        const dir = path.join(process.env.HOME || "/tmp", ".tavelo");
        fs.mkdirSync(dir, { recursive: true });
        const file = path.join(dir, "diagnostics-20250101-221500.json");
        fs.writeFileSync(file, JSON.stringify({ version: "0.3.75", library_kind: state.kind }, null, 2));
        return json(res, { ok: true, path: file });
      }
      case "/api/support": return json(res, { ok: true, reference: "T-4821", error: "" });
      case "/api/quit": return json(res, { ok: false, error: "quit from the menu bar or tray" });
      case "/api/open_url": return json(res, { ok: false });
      default: return send(res, 404, "text/plain", "not found");
    }
  });
}).listen(PORT, "127.0.0.1", () => console.log(`mock on http://127.0.0.1:${PORT} (scene ${SCENE})`));
