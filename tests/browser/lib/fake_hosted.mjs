// A fake hosted service and request page on a free loopback port, for the page tests of the
// hosted links. It records what it was sent (gzip bodies decoded) and answers like the real
// service would for the calls the pages lead to: the library upload, hosted suggestions (taken
// from the uploaded tracks) and the request page's polls.
import http from "node:http";
import zlib from "node:zlib";

export async function startFakeHosted() {
  const fake = {
    received: [],      // { method, path, query, body }
    uploaded: [],      // track rows of the last library upload
    requests: [],      // what the request page holds for the DJ
    nextId: 1,
    suggestReason: "picked by the fake cloud",
    addRequest(fields) {
      const r = { id: this.nextId++, votes: 1, created: Math.floor(Date.now() / 1000), ...fields };
      this.requests.push(r);
      return r;
    },
    sent(path, a) { return this.received.filter((r) => r.path === path && (a === undefined || r.query.a === a)); },
  };
  const answer = (req, q, body) => {
    if (req.url.startsWith("/api/sync_library")) {
      fake.uploaded = body.tracks || [];
      return { tracks: fake.uploaded.length };
    }
    if (req.url.startsWith("/api/suggest")) {
      const picks = fake.uploaded.filter((t) => t.track_id !== q.track_id).slice(-5);
      return { ok: true, suggestions: picks.map((t, i) => ({ track_id: t.track_id, score: 0.9 - i / 10, reason: fake.suggestReason })) };
    }
    if (req.url.startsWith("/requests")) {
      if (q.a === "pending") {
        const since = Number(q.since || 0);
        const fresh = fake.requests.filter((r) => r.id > since);
        return { open: true, queued: fake.requests.map((r) => r.id), requests: fresh, max_id: fake.nextId - 1 };
      }
      if (q.a === "ack" && (body.state === "played" || body.state === "dismissed"))
        fake.requests = fake.requests.filter((r) => !body.ids.includes(r.id));
      if (q.a === "clear") return { cleared: 0 };
      return {};
    }
    return { ok: true };
  };
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      let raw = Buffer.concat(chunks);
      if (req.headers["content-encoding"] === "gzip") raw = zlib.gunzipSync(raw);
      const url = new URL(req.url, "http://fake");
      const query = Object.fromEntries(url.searchParams);
      const body = raw.length ? JSON.parse(raw.toString("utf8")) : {};
      fake.received.push({ method: req.method, path: url.pathname, query, body, key: req.headers["x-tavelo-key"] || req.headers["x-dj-key"] });
      const out = JSON.stringify(answer(req, query, body));
      res.writeHead(200, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(out) });
      res.end(out);
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  fake.url = `http://127.0.0.1:${server.address().port}`;
  fake.close = () => new Promise((r) => { server.closeAllConnections?.(); server.close(r); });
  return fake;
}
