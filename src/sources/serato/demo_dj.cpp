#include "sources/serato/demo_dj.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tavelo::serato {
namespace fs = std::filesystem;

namespace {
constexpr const char* DEMO_MARKER_TABLE = "tavelo_demo";

// Playable: audio, present, long enough, and in no streaming or production space.
constexpr const char* PLAYABLE_SQL = R"sql(
SELECT a.id FROM asset a
WHERE a.type = 'audio' AND a.is_missing = 0 AND COALESCE(a.length_sec, 0) >= 60
  AND NOT EXISTS (
    SELECT 1 FROM space_asset sa JOIN space s ON s.id = sa.space_id
    WHERE sa.asset_id = a.id AND lower(trim(s.name)) <> 'serato library')
ORDER BY a.id)sql";

std::int64_t _now_s(const core::Clock& c) { return static_cast<std::int64_t>(std::floor(c.now())); }
}  // namespace

bool is_demo_library(const fs::path& db) {
    std::error_code ec;
    if (!fs::is_regular_file(db, ec)) return false;
    try {
        core::Db d("file:" + fs::absolute(db).string() + "?mode=ro", core::Db::Mode::ReadOnly);
        return d.has_table(DEMO_MARKER_TABLE);
    } catch (const core::SqliteError&) {
        return false;
    }
}

DemoDj::DemoDj(const fs::path& db, std::uint64_t seed, const core::Clock& clock)
    : _clock(clock), _rng(seed) {
    if (!is_demo_library(db))
        throw std::runtime_error(db.string() +
                                 " is not a Tavelo demo library; the demo DJ only plays those");
    _db = core::Db(db.string(), core::Db::Mode::ReadWriteCreate);
    _db.exec("PRAGMA journal_mode=WAL");
    auto st = _db.prepare(PLAYABLE_SQL);
    while (st.step()) _playable.push_back(st.get_int(0));
    if (_playable.empty()) throw std::runtime_error("the demo library has no playable tracks");
    auto ins = _db.prepare(
        "INSERT INTO history_session (name, start_time, end_time) VALUES (?, ?, -1)");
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
    _open_entries.push_back(out.entry_id);
    _played.push_back(asset_id);
    return out;
}

DemoLoad DemoDj::load_next(const std::vector<std::int64_t>& offered, double pick_chance) {
    auto played = [&](std::int64_t id) {
        return std::find(_played.begin(), _played.end(), id) != _played.end();
    };
    std::uniform_real_distribution<double> coin(0.0, 1.0);
    if (!offered.empty() && coin(_rng) < pick_chance) {
        std::vector<std::int64_t> fresh;
        for (auto id : offered)
            if (!played(id) && std::binary_search(_playable.begin(), _playable.end(), id))
                fresh.push_back(id);
        if (!fresh.empty()) {
            // DJs mostly take one of the first few offers.
            std::uniform_int_distribution<std::size_t> pick(0, std::min<std::size_t>(2, fresh.size() - 1));
            if (auto l = _load(fresh[pick(_rng)], true)) return *l;
        }
    }
    std::uniform_int_distribution<std::size_t> any(0, _playable.size() - 1);
    for (int tries = 0; tries < 50; ++tries) {
        std::int64_t id = _playable[any(_rng)];
        if (played(id) && tries < 49) continue;
        if (auto l = _load(id, false)) return *l;
    }
    throw std::runtime_error("the demo DJ could not load a track");
}

void DemoDj::end_previous() {
    if (_open_entries.size() < 2) return;
    std::int64_t id = _open_entries.front();
    _open_entries.erase(_open_entries.begin());
    auto st = _db.prepare("UPDATE history_entry SET end_time = ?, played = 1 WHERE id = ?");
    st.bind(1, _now_s(_clock)).bind(2, id);
    st.step();
}

void DemoDj::finish() {
    std::int64_t now = _now_s(_clock);
    for (auto id : _open_entries) {
        auto st = _db.prepare("UPDATE history_entry SET end_time = ?, played = 1 WHERE id = ?");
        st.bind(1, now).bind(2, id);
        st.step();
    }
    _open_entries.clear();
    auto st = _db.prepare("UPDATE history_session SET end_time = ? WHERE id = ?");
    st.bind(1, now).bind(2, _session_id);
    st.step();
}

}  // namespace tavelo::serato
