/*
 * Turns the export databases of several media into one library, and keeps the raw databases in a
 * cache folder between runs. The build goes through the media in key order and reads each one's
 * tracks first, because playlists and history find their tracks through the id map that step
 * returns. One gathering struct is carried across the media, so recordings and playlists met again
 * are merged and plays add up. The cache half writes, reads and hashes one folder per medium, and
 * the folder's name is the only record of player and slot.
 */
#include "sources/prolink/prolink_bridge.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "devices/pdb/rekordbox_pdb.h"
#include "library/normalize.h"

namespace tavelo::prolink {
namespace fs = std::filesystem;

namespace {

// What one build gathers across the media.
struct Gathered {
    std::vector<library::TrackPtr> tracks;
    std::unordered_map<std::string, library::TrackPtr> by_track_id;
    std::vector<library::Crate> crates;
    // The ids are compared in order, so two playlists of one name stay separate crates when their
    // tracks or the order differ.
    std::set<std::pair<std::string, std::vector<std::string>>> crate_seen;  // (name, ids)
    std::unordered_map<std::string, std::int64_t> plays;
    std::vector<nlohmann::json> lists;
};

using ByRekordboxId = std::unordered_map<std::uint32_t, library::TrackPtr>;

library::TrackPtr _make_track(MediumKey key, const pdb::PdbTrack& row, const pdb::PdbNames& artists,
                              const pdb::PdbNames& genres, const pdb::PdbNames& keys) {
    auto t = std::make_shared<library::EngineTrack>();
    t->id = library::TrackKey(local_id(key, row.id));
    t->artist = artists.name(row.artist_id);
    t->title = row.title;
    t->genre = genres.name(row.genre_id);
    t->bpm = row.bpm;
    const std::string key_name(keys.name(row.key_id));
    if (!key_name.empty()) t->camelot = library::normalize_key(key_name).value_or("");
    if (row.duration_s) t->duration_s = static_cast<std::int64_t>(std::llround(*row.duration_s));
    if (!row.file_path.empty()) t->file_path = std::string(row.file_path);
    // Computed last, as the identities are made from the artist, title and duration set above.
    t->identities = library::make_identities(t->artist, t->title, t->duration_s);
    return t;
}

// Step 3: the medium's tracks, each standing for its rekordbox id; a recording already met (the
// same track id, on this medium or an earlier one) keeps the first track.
ByRekordboxId _read_tracks(MediumKey key, const pdb::PDB& db, Gathered& g) {
    const auto artists = db.artists();
    const auto genres = db.genres();
    const auto keys = db.keys();
    ByRekordboxId by_id;
    for (const auto& row : db.tracks()) {
        // A row without a title never enters the id map, so playlists and history treat its id as
        // unknown.
        if (row.title.empty()) continue;
        auto made = _make_track(key, row, artists, genres, keys);
        auto [it, fresh] = g.by_track_id.try_emplace(made->track_id(), made);
        if (fresh) g.tracks.push_back(made);
        // Points at the kept track, not at the one just made. With the same stick in players 2 and
        // 3, row 117 of the second medium maps to the track with id "2-3:117", so its playlists
        // come out equal to the first medium's.
        by_id[row.id] = it->second;
    }
    return by_id;
}

// Step 4: a playlist (not a folder) with at least one known track, named and filled as no
// other medium's, becomes a crate.
void _read_playlists(const pdb::PDB& db, const ByRekordboxId& by_id, Gathered& g) {
    for (const auto& p : db.playlists()) {
        if (p.is_folder) continue;
        std::vector<library::TrackKey> ids;
        std::vector<std::string> texts;
        std::unordered_set<std::string> met;
        for (auto rb : p.track_ids) {
            auto t = by_id.find(rb);
            if (t == by_id.end()) continue;
            std::string text = t->second->id.text();
            // A track listed twice keeps its first place: 5, 9, 5 becomes 5, 9. Two rekordbox ids
            // that stand for one recording fold together in the same way.
            if (!met.insert(text).second) continue;
            texts.push_back(text);
            ids.push_back(t->second->id);
        }
        const std::string name(p.name);
        // The emptiness test comes first, so a playlist without known tracks is not recorded as
        // seen.
        if (ids.empty() || !g.crate_seen.emplace(name, texts).second) continue;
        g.crates.push_back(library::make_crate(name, std::move(ids)));
    }
}

// Step 5: each history list's plays; a track played again straight after itself is one play.
void _read_history(const pdb::PDB& db, const ByRekordboxId& by_id, Gathered& g) {
    for (const auto& [name, rb_ids] : db.history()) {
        auto plays = nlohmann::json::array();
        std::optional<std::string> previous;
        for (auto rb : rb_ids) {
            auto t = by_id.find(rb);
            if (t == by_id.end()) {
                // An unknown track still separates plays: A, A, unknown, A counts as two plays of
                // A, not one.
                previous.reset();
                continue;
            }
            const std::string tid = t->second->track_id();
            if (previous == tid) continue;
            previous = tid;
            // Keyed by the recording's track id rather than the medium's own id, so plays of one
            // recording on different sticks add up.
            ++g.plays[tid];
            plays.push_back(
                {{"track_id", tid}, {"artist", t->second->artist}, {"title", t->second->title}});
        }
        if (!plays.empty())
            g.lists.push_back(
                {{"label", STICK_LABEL}, {"name", std::string(name)}, {"plays", plays}});
    }
}

// "p2-s3" as (2, 3); absent for any other name.
std::optional<MediumKey> _medium_of(const std::string& name) {
    // For "p2-s3" the dash is at 2, so the player is the one character from 1 and the slot is the
    // text from 4. A dash before 2 would leave no player number.
    const auto s = name.find("-s");
    if (name.size() < 4 || name[0] != 'p' || s == std::string::npos || s < 2) return std::nullopt;
    try {
        std::size_t used = 0;
        const int player = std::stoi(name.substr(1, s - 1), &used);
        // stoi stops at the first character that is no digit; comparing the count it used rejects
        // names such as "p2x-s3".
        if (used != s - 1) return std::nullopt;
        const std::string slot_text = name.substr(s + 2);
        const int slot = std::stoi(slot_text, &used);
        if (used != slot_text.size()) return std::nullopt;
        return MediumKey{player, slot};
    } catch (const std::exception&) {
        // stoi throws when there is no number, as in "p2-s", or when it does not fit an int.
        return std::nullopt;
    }
}

// The medium folders of the cache, in name order.
std::vector<fs::path> _medium_folders(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return out;
    for (const auto& e : fs::directory_iterator(root, ec)) {
        const auto name = e.path().filename().string();
        if (!_medium_of(name) || !fs::is_regular_file(e.path() / EXPORT_FILE, ec)) continue;
        out.push_back(e.path());
    }
    // Directory order is unspecified. This is text order, so "p10-s3" comes before "p2-s3".
    std::sort(out.begin(), out.end());
    return out;
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> _read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string _sha1_hex(const std::vector<std::uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha1(), nullptr);
    static const char* HEX = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // High half of the byte first, so 0xAF becomes "af"; SHA-1's 20 bytes give 40 characters.
        out.push_back(HEX[digest[i] >> 4]);
        out.push_back(HEX[digest[i] & 15]);
    }
    return out;
}

}  // namespace

// The prefix keeps apart equal rekordbox ids from different media.
std::string local_id(MediumKey key, std::uint32_t rekordbox_id) {
    const std::string id = std::to_string(rekordbox_id);
    if (key.first == 0 && key.second == 0) return "0:" + id;
    return std::to_string(key.first) + "-" + std::to_string(key.second) + ":" + id;
}

std::unique_ptr<library::BridgedLibrary> build(const StickMap& sticks) {
    Gathered g;
    // Points into the caller's map, which stays unchanged for the whole build, so no database is
    // copied.
    std::vector<const std::vector<std::uint8_t>*> seen;
    for (const auto& medium : sticks) {
        const auto& [key, bytes] = medium;
        const auto& same = medium.second;
        const bool again =
            std::any_of(seen.begin(), seen.end(), [&](const auto* b) { return *b == same; });
        seen.push_back(&bytes);
        const auto db = pdb::read(bytes);
        const auto by_id = _read_tracks(key, db, g);
        _read_playlists(db, by_id, g);
        // Tracks and playlists drop their own repeats, but plays are summed: without this test,
        // three plays on a stick shared by two players would count as six.
        if (!again) _read_history(db, by_id, g);
    }
    // Done after the last medium, since a later stick's history can add plays to a track kept from
    // an earlier one.
    for (const auto& t : g.tracks) {
        auto it = g.plays.find(t->track_id());
        t->play_count = it == g.plays.end() ? 0 : it->second;
    }
    // Must come before the tracks and crates are moved into the library below.
    auto curated = library::curated_onto_tracks(g.tracks, g.crates);
    auto lib = std::make_unique<library::BridgedLibrary>(std::move(g.tracks), std::move(curated),
                                                         std::move(g.crates));
    if (!g.lists.empty()) {
        library::StickHistory h;
        h.origin = STICK_ORIGIN;
        // Names come from the stick and may hold invalid UTF-8, on which a plain dump throws; the
        // replace handler puts a substitute character there instead.
        for (const auto& l : g.lists)
            h.lists.push_back(l.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        lib->stick_history = std::move(h);
    }
    return lib;
}

void save(const StickMap& sticks, const fs::path& root) {
    const fs::path work = root.string() + ".new";
    // Clears what an interrupted save may have left. A write that fails further down throws before
    // the swap, so the old cache stays as it was.
    fs::remove_all(work);
    fs::create_directories(work);
    for (const auto& [key, bytes] : sticks) {
        const fs::path folder =
            work / ("p" + std::to_string(key.first) + "-s" + std::to_string(key.second));
        fs::create_directories(folder);
        const fs::path file = folder / EXPORT_FILE;
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        // Closed before the test, because buffered bytes may only reach the disk here and a
        // failure then shows in the stream's state.
        out.close();
        if (!out)
            throw fs::filesystem_error("couldn't write", file,
                                       std::make_error_code(std::errc::io_error));
    }
    // Swapped in one step where the system can (a reader never finds the cache missing or
    // half written), else the old cache removed and the new one renamed into its place.
    std::error_code ignored;
    if (fs::exists(root, ignored) &&
        ::renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) == 0) {
        // After the exchange the work folder holds the old cache.
        fs::remove_all(work, ignored);
        return;
    }
    fs::remove_all(root, ignored);
    fs::rename(work, root);
}

StickMap load(const fs::path& root) {
    StickMap out;
    // The name is sure to parse, as _medium_folders leaves out those that do not.
    for (const auto& folder : _medium_folders(root))
        out[*_medium_of(folder.filename().string())] = _read_file(folder / EXPORT_FILE);
    return out;
}

std::vector<std::pair<std::string, std::string>> signature(const fs::path& root) {
    std::vector<std::pair<std::string, std::string>> out;
    // The folder name is part of the signature, so the same database moved to another player or
    // slot also counts as a change.
    for (const auto& folder : _medium_folders(root))
        out.emplace_back(folder.filename().string(), _sha1_hex(_read_file(folder / EXPORT_FILE)));
    std::sort(out.begin(), out.end());
    return out;
}

bool is_cache(const fs::path& path, const fs::path& cache) {
    if (path.empty() || cache.empty()) return false;
    std::error_code ec;
    // weakly_canonical follows links and also accepts a path whose last parts do not exist, so a
    // cache folder not yet created can still be compared.
    const auto a = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) return false;
    const auto b = fs::weakly_canonical(fs::absolute(cache, ec), ec);
    return !ec && a == b;
}

std::optional<fs::path> export_file_of(const fs::path& path) {
    std::error_code ec;
    // A file is taken whatever its name; only the folder search below looks for export.pdb.
    if (fs::is_regular_file(path, ec)) return path;
    if (!fs::is_directory(path, ec)) return std::nullopt;
    for (const fs::path& inner : {fs::path("PIONEER") / "rekordbox" / EXPORT_FILE,
                                  fs::path("rekordbox") / EXPORT_FILE, fs::path(EXPORT_FILE)}) {
        if (fs::is_regular_file(path / inner, ec)) return path / inner;
    }
    return std::nullopt;
}

}  // namespace tavelo::prolink
