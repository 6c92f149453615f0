#include "sources/serato/demo_dj.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "library/normalize.h"

namespace tavelo::serato {
namespace fs = std::filesystem;

namespace {
constexpr const char* DEMO_MARKER_TABLE = "tavelo_demo";

// A neighbour's tempo lies within this share of the playing track's (half and double time count).
constexpr double NEIGHBOUR_TEMPO_SHARE = 0.06;
// An ended entry records at least this much of the track as played (the whole of a shorter one),
// comfortably past the 45 seconds under which a load counts as a skip.
constexpr std::int64_t MIN_PLAYED_S = 90;

// Playable: audio, present, long enough, and in no streaming or production space.
constexpr const char* PLAYABLE_SQL = R"sql(
SELECT a.id, a.bpm, a.key, COALESCE(a.length_sec, a.length_ms / 1000, 0) FROM asset a
WHERE a.type = 'audio' AND a.is_missing = 0 AND COALESCE(a.length_sec, 0) >= 60
  AND NOT EXISTS (
    SELECT 1 FROM space_asset sa JOIN space s ON s.id = sa.space_id
    WHERE sa.asset_id = a.id AND lower(trim(s.name)) <> 'serato library')
ORDER BY a.id)sql";

std::int64_t _now_s(const core::Clock& c) { return static_cast<std::int64_t>(std::floor(c.now())); }

bool _tempo_close(std::optional<double> a, std::optional<double> b) {
    if (!a || !b || *a <= 0 || *b <= 0) return true;  // nothing to follow
    for (double f : {1.0, 2.0, 0.5})
        if (std::abs(*b * f - *a) <= *a * NEIGHBOUR_TEMPO_SHARE) return true;
    return false;
}

// Camelot neighbours: the same key, one step round the wheel, or the relative major or minor.
bool _key_close(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b) return true;
    int na = std::stoi(*a), nb = std::stoi(*b);
    char la = a->back(), lb = b->back();
    if (la == lb) {
        int d = std::abs(na - nb);
        return d <= 1 || d == 11;
    }
    return na == nb;
}
}  // namespace

bool is_demo_library(const fs::path& db) {
    std::error_code ec;
    if (!fs::is_regular_file(db, ec)) return false;
    try {
        core::Db d(core::file_uri(db, "mode=ro"), core::Db::Mode::ReadOnly);
        return d.has_table(DEMO_MARKER_TABLE);
    } catch (const core::SqliteError&) {
        return false;
    }
}

DemoDj::DemoDj(const fs::path& db, std::uint64_t seed, const core::Clock& clock)
    : _clock(clock), _rng(seed) {
    std::error_code ec;
    if (!fs::exists(db, ec)) throw std::runtime_error("no such file: " + db.string());
    if (fs::is_directory(db, ec))
        throw std::runtime_error(db.string() +
                                 " is a folder; name the demo library's master.sqlite");
    if (!is_demo_library(db))
        throw std::runtime_error(db.string() +
                                 " is not a Tavelo demo library; the demo DJ only plays those");
    _db = core::Db(db.string(), core::Db::Mode::ReadWriteCreate);
    _db.exec("PRAGMA journal_mode=WAL");
    auto st = _db.prepare(PLAYABLE_SQL);
    while (st.step()) {
        Playable p;
        p.id = st.get_int(0);
        p.bpm = st.opt_double(1);
        std::string key = st.get_text(2);
        p.camelot = library::normalize_key(std::string_view(key));
        p.length_sec = st.opt_int(3).value_or(0);
        _playable.push_back(std::move(p));
    }
    if (_playable.empty()) throw std::runtime_error("the demo library has no playable tracks");
    auto ins =
        _db.prepare("INSERT INTO history_session (name, start_time, end_time) VALUES (?, ?, -1)");
    ins.bind(1, "Demo set").bind(2, _now_s(_clock));
    ins.step();
    _session_id = _db.last_insert_rowid();
}

std::optional<DemoLoad> DemoDj::_load(std::int64_t asset_id, bool from_suggestions) {
    auto a = _db.prepare(
        "SELECT id, portable_id, location_id, file_size, artist, name, album, genre, key, bpm, "
        "length_sec, length_ms FROM asset WHERE id = ?");
    a.bind(1, asset_id);
    if (!a.step()) return std::nullopt;
    _deck = _deck == 1 ? 2 : 1;
    auto h = _db.prepare(
        "INSERT INTO history_entry (session_id, asset_id, location_id, portable_id, file_size, "
        "artist, name, album, genre, key, bpm, length_sec, length_ms, deck, device, start_time, "
        "end_time, played, app_name, app_version) "
        "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,'',?,-1,0,'Serato DJ Pro','4.0.6')");
    h.bind(1, _session_id).bind(2, asset_id).bind(3, a.opt_int("location_id"));
    h.bind(4, a.get_text("portable_id")).bind(5, a.opt_int("file_size"));
    h.bind(6, a.get_text("artist")).bind(7, a.get_text("name")).bind(8, a.get_text("album"));
    h.bind(9, a.get_text("genre")).bind(10, a.get_text("key")).bind(11, a.opt_double("bpm"));
    h.bind(12, a.opt_int("length_sec")).bind(13, a.opt_int("length_ms"));
    h.bind(14, std::to_string(_deck)).bind(15, _now_s(_clock));
    h.step();
    DemoLoad out;
    out.entry_id = _db.last_insert_rowid();
    out.asset_id = asset_id;
    out.deck = std::to_string(_deck);
    std::string artist = a.get_text("artist"), title = a.get_text("name");
    out.display = artist.empty() ? title : artist + " - " + title;
    out.from_suggestions = from_suggestions;
    const Playable* p = _find(asset_id);
    _open_entries.push_back({out.entry_id, _now_s(_clock), p ? p->length_sec : 0});
    _played.push_back(asset_id);
    return out;
}

const DemoDj::Playable* DemoDj::_find(std::int64_t id) const {
    auto it = std::lower_bound(_playable.begin(), _playable.end(), id,
                               [](const Playable& p, std::int64_t v) { return p.id < v; });
    return it != _playable.end() && it->id == id ? &*it : nullptr;
}

bool DemoDj::_was_played(std::int64_t id) const {
    return std::find(_played.begin(), _played.end(), id) != _played.end();
}

std::optional<std::int64_t> DemoDj::_neighbour(std::int64_t current) {
    const Playable* now = _find(current);
    if (!now) return std::nullopt;
    std::vector<std::int64_t> near;
    for (const auto& p : _playable)
        if (!_was_played(p.id) && _tempo_close(now->bpm, p.bpm) &&
            _key_close(now->camelot, p.camelot))
            near.push_back(p.id);
    if (near.empty()) return std::nullopt;
    std::uniform_int_distribution<std::size_t> pick(0, near.size() - 1);
    return near[pick(_rng)];
}

DemoLoad DemoDj::load_next(const std::vector<std::int64_t>& offered, double pick_chance,
                           double jump_chance) {
    std::uniform_real_distribution<double> coin(0.0, 1.0);
    if (!offered.empty() && coin(_rng) < pick_chance) {
        std::vector<std::int64_t> fresh;
        for (auto id : offered)
            if (!_was_played(id) && _find(id)) fresh.push_back(id);
        if (!fresh.empty()) {
            // DJs mostly take one of the first few offers.
            std::uniform_int_distribution<std::size_t> pick(
                0, std::min<std::size_t>(2, fresh.size() - 1));
            if (auto l = _load(fresh[pick(_rng)], true)) return *l;
        }
    }
    if (!_played.empty() && coin(_rng) >= jump_chance)
        if (auto id = _neighbour(_played.back()))
            if (auto l = _load(*id, false)) return *l;
    std::uniform_int_distribution<std::size_t> any(0, _playable.size() - 1);
    for (int tries = 0; tries < 50; ++tries) {
        std::int64_t id = _playable[any(_rng)].id;
        if (_was_played(id) && tries < 49) continue;
        if (auto l = _load(id, false)) return *l;
    }
    throw std::runtime_error("the demo DJ could not load a track");
}

void DemoDj::_end(const OpenEntry& e) {
    std::uniform_real_distribution<double> share(0.6, 0.85);
    auto played = static_cast<std::int64_t>(std::llround(double(e.length_sec) * share(_rng)));
    played = std::max(played, std::min(e.length_sec, MIN_PLAYED_S));
    std::int64_t end = std::max(_now_s(_clock), e.start + played);
    auto st = _db.prepare("UPDATE history_entry SET end_time = ?, played = 1 WHERE id = ?");
    st.bind(1, end).bind(2, e.id);
    st.step();
    _last_end = std::max(_last_end, end);
}

void DemoDj::end_previous() {
    if (_open_entries.size() < 2) return;
    _end(_open_entries.front());
    _open_entries.erase(_open_entries.begin());
}

void DemoDj::finish() {
    for (const auto& e : _open_entries) _end(e);
    _open_entries.clear();
    auto st = _db.prepare("UPDATE history_session SET end_time = ? WHERE id = ?");
    st.bind(1, std::max(_now_s(_clock), _last_end)).bind(2, _session_id);
    st.step();
}

}  // namespace tavelo::serato
