/*
 * Brings the tracks and crates of a library together in one object that several threads can
 * search, and sorts out beforehand which tracks can be reached. split_by_live_drive groups paths
 * by drive_root, keeps the reachable tracks and counts the rest; tracks and counts of that shape
 * are what the BridgedLibrary constructor takes. After construction its methods change only the
 * track map and the streaming list, both under one shared mutex: readers share it, additions hold
 * it alone. The local tracks, crates and counts are read without a lock. curated_onto_tracks
 * writes into the track objects themselves, also without a lock, so it must finish before other
 * threads read them.
 */
#include "library/bridge_common.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <unordered_map>

#include "core/log.h"
#include "library/normalize.h"

namespace tavelo::library {

TrackIdentities identities_of(const EngineTrack& t) {
    if (t.identities) return *t.identities;
    return make_identities(t.artist, t.title,
                           t.duration_s ? std::optional<long long>(*t.duration_s) : std::nullopt);
}

// Stored identities are returned without being compared with the fields. Code that changes artist,
// title or duration_s on a track that has them must renew or clear them too, or this and
// match_key() keep giving the old values.
std::string EngineTrack::track_id() const {
    if (identities) return identity_hex(identities->track_id);
    return make_track_id(artist, title, duration_s);
}
std::string EngineTrack::match_key() const {
    if (identities) return identity_hex(identities->match_key);
    return make_match_key(artist, title);
}
std::vector<std::string> EngineTrack::aliases() const {
    if (!has_aliases) return {};
    return {id.text()};
}
std::string EngineTrack::display() const { return display_of(artist, title); }

// Depends on the number of ids as well as the name, and is worked out afresh on every call, so
// adding tracks to a crate can change its category.
std::string Crate::category() const { return classify_crate(name, static_cast<long long>(size())); }
// The two flags are tested first, so the name is classified only when neither of them settles the
// answer.
bool Crate::is_curated() const {
    return !never_curated_by_source && (curated_by_source || is_curated_category(category()));
}

Crate make_crate(std::string name, std::vector<TrackKey> track_ids, std::string kind,
                 std::string full_name) {
    Crate c;
    // Must come before `name` is moved from on the next line, or a crate without a full name would
    // get an empty one.
    c.full_name = full_name.empty() ? name : std::move(full_name);
    c.name = std::move(name);
    c.track_ids = std::move(track_ids);
    c.kind = std::move(kind);
    return c;
}

// The curated crates' members first (few), then one pass over the tracks (many): no map of
// every track. The first track with a member's id text takes the crate names, in crate order.
std::vector<Crate> curated_onto_tracks(const std::vector<TrackPtr>& tracks,
                                       const std::vector<Crate>& crates) {
    struct Hash {
        using is_transparent = void;
        // A string and a view of the same text hash alike, so find() below can take a view and no
        // temporary string is built for each track.
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    std::unordered_map<std::string, std::vector<const std::string*>, Hash, std::equal_to<>>
        names_of;
    std::vector<Crate> curated;
    for (const auto& c : crates) {
        if (!c.is_curated()) continue;
        curated.push_back(c);
        for (const auto& id : c.track_ids) {
            auto& names = names_of[id.text()];
            // Points into `crates`, which outlives the map, and not into `curated`, whose elements
            // move as it grows. One crate's ids are handled in a row, so comparing with the last
            // pointer is enough to drop an id the crate lists twice.
            if (names.empty() || names.back() != &c.full_name) names.push_back(&c.full_name);
        }
    }
    std::string text;
    for (const auto& t : tracks) {
        // Each id is erased once a track has taken it, so an empty map means no later track can
        // match.
        if (names_of.empty()) break;
        // `key` refers either to the reused buffer or to the track's own text, so text ids are not
        // copied. Integer ids are compared by their decimal digits: 42 also meets a crate member
        // stored as the text "42".
        const std::string* key = &text;
        if (t->id.is_int())
            text = std::to_string(t->id.as_int());
        else
            key = &t->id.as_text();
        auto it = names_of.find(std::string_view(*key));
        if (it == names_of.end()) continue;
        auto& names = t->crates;
        for (const std::string* name : it->second)
            if (std::find(names.begin(), names.end(), *name) == names.end()) names.push_back(*name);
        names_of.erase(it);
    }
    return curated;
}

BridgedLibrary::BridgedLibrary(std::vector<TrackPtr> tracks, std::vector<Crate> crates,
                               std::optional<std::vector<Crate>> all_crates,
                               std::int64_t offline_tracks, std::vector<HistoryEntry> history,
                               std::vector<TrackPtr> streaming_tracks, std::int64_t missing_tracks)
    : _local(std::move(tracks)),
      _streaming(std::move(streaming_tracks)),
      _crates(std::move(crates)),
      _offline(offline_tracks),
      _missing(missing_tracks),
      _history(std::move(history)) {
    // An absent list and an empty one are treated alike: both fall back to a copy of `_crates`,
    // which the initialiser list has already filled.
    _all_crates = all_crates && !all_crates->empty() ? std::move(*all_crates) : _crates;
    _map.reserve(_local.size() + _streaming.size());
    for (const auto& t : _local) _map.insert_or_assign(t->id, t);  // the later local track wins
    for (const auto& t : _streaming) _map.try_emplace(t->id, t);   // never hides a local one
}

TrackPtr BridgedLibrary::find(const TrackKey& id) const {
    std::shared_lock g(_m);
    const TrackPtr* t = _map.find(id);
    return t ? *t : nullptr;
}

std::size_t BridgedLibrary::map_size() const {
    std::shared_lock g(_m);
    return _map.size();
}

void BridgedLibrary::add_alias(const TrackKey& id, TrackPtr track) {
    std::unique_lock g(_m);
    _map.try_emplace(id, std::move(track));
}

void BridgedLibrary::add_streaming(TrackPtr track) {
    std::unique_lock g(_m);
    // The map takes its entry first because the next line moves `track` away. Both changes happen
    // under one lock, so no reader sees the track in the map but not in the list.
    _map.insert_or_assign(track->id, track);
    _streaming.push_back(std::move(track));
}

std::vector<std::pair<TrackKey, TrackPtr>> BridgedLibrary::map_entries() const {
    std::shared_lock g(_m);
    return _map.entries();
}

std::vector<TrackPtr> BridgedLibrary::all_tracks_including_streaming() const {
    std::shared_lock g(_m);
    std::vector<TrackPtr> out;
    out.reserve(_local.size() + _streaming.size());
    out.insert(out.end(), _local.begin(), _local.end());
    out.insert(out.end(), _streaming.begin(), _streaming.end());
    return out;
}

std::vector<TrackPtr> BridgedLibrary::streaming_tracks() const {
    std::shared_lock g(_m);
    return _streaming;
}

std::string BridgedLibrary::report() const {
    const auto n = static_cast<std::int64_t>(_local.size());
    std::int64_t unplayed = 0;
    for (const auto& t : _local)
        if (t->play_count == 0) ++unplayed;
    char pct[32];
    // The floor of 1 on the divisor makes an empty library print 0% and not divide by zero.
    std::snprintf(
        pct, sizeof pct, "%.0f%%",
        static_cast<double>(unplayed) / static_cast<double>(std::max<std::int64_t>(n, 1)) * 100.0);
    std::string out = with_separators(n) + " tracks, " + with_separators(unplayed) +
                      " never played (" + pct + "), " + std::to_string(_crates.size()) + " crates";
    // The offline count includes the missing files, so they are taken off here and reported on
    // their own line. With 12 offline and 5 missing, the report says 7 are on unattached drives
    // and 5 are gone.
    if (_offline - _missing != 0)
        out += "\n  (" + with_separators(_offline - _missing) +
               " more on drives that aren't attached -- plug them in to use those)";
    if (_missing != 0)
        out += "\n  (" + with_separators(_missing) +
               " listed by your DJ software but not on the drive any more -- moved or deleted "
               "since)";
    return out;
}

std::string with_separators(std::int64_t n) {
    std::string digits = std::to_string(n);
    std::size_t first = digits[0] == '-' ? 1 : 0;
    // Works from the right, so an insertion never shifts the positions still to be visited.
    // 1234567 becomes 1234,567 and then 1,234,567. `first` skips the minus sign, so -123 does not
    // turn into -,123.
    for (std::size_t i = digits.size(); i > first + 3; i -= 3) digits.insert(i - 3, 1, ',');
    return digits;
}

// Judges by the text alone and never touches the disk. The forms are tried in order, and whatever
// fits none of them, a relative path included, gets "/".
std::string drive_root(const std::string& path) {
    auto sep = [](char c) { return c == '\\' || c == '/'; };
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    // D:\ or D:/
    if (path.size() >= 3 && letter(path[0]) && path[1] == ':' && sep(path[2])) {
        // Case and slash are made uniform so that d:/a and D:\b share one root, and with it one
        // existence test.
        char d = path[0] >= 'a' ? static_cast<char>(path[0] - 'a' + 'A') : path[0];
        return std::string{d, ':', '\\'};
    }
    // \\server\share or //server/share
    if (path.size() >= 2 && sep(path[0]) && sep(path[1])) {
        std::size_t s1 = 2;
        std::size_t e1 = s1;
        while (e1 < path.size() && !sep(path[e1])) ++e1;
        // A server name counts only when a separator and a non-empty share follow it.
        // //nas/music/a.mp3 gives \\nas\music\, while //nas alone falls through to the end and
        // gives "/".
        if (e1 > s1 && e1 < path.size()) {
            std::size_t s2 = e1 + 1;
            std::size_t e2 = s2;
            while (e2 < path.size() && !sep(path[e2])) ++e2;
            if (e2 > s2)
                return "\\\\" + path.substr(s1, e1 - s1) + "\\" + path.substr(s2, e2 - s2) + "\\";
        }
    }
    // /Volumes/<name> (components as a path library counts them: repeated slashes are one)
    if (!path.empty() && path[0] == '/') {
        std::vector<std::string_view> parts;
        std::string_view rest(path);
        std::size_t i = 0;
        // Two components are enough: /Volumes/USB/a.mp3 stops at "Volumes" and "USB" and gives
        // /Volumes/USB.
        while (i < rest.size() && parts.size() < 2) {
            while (i < rest.size() && rest[i] == '/') ++i;
            std::size_t j = i;
            while (j < rest.size() && rest[j] != '/') ++j;
            if (j > i) parts.push_back(rest.substr(i, j - i));
            i = j;
        }
        if (parts.size() == 2 && parts[0] == "Volumes") return "/Volumes/" + std::string(parts[1]);
    }
    return "/";
}

namespace {

bool _exists(const std::string& p) {
    std::error_code ec;
    // The error_code overload reports failures without throwing, and a path whose state cannot be
    // read counts as not there.
    return std::filesystem::exists(std::filesystem::path(p), ec) && !ec;
}

}  // namespace

DriveSplit split_by_live_drive(const std::vector<TrackPtr>& tracks, const PathOf& path_of,
                               bool connected_only, double budget_s, core::Clock& clock,
                               const FoundOf& found_of) {
    // 1. Each distinct root is tested once.
    std::vector<std::optional<std::string>> paths;
    // `paths` and `on_root` run parallel to `tracks`: index i means the same track in all three,
    // so every pass must add an entry even for a track without a path.
    paths.reserve(tracks.size());
    std::vector<std::uint8_t> on_root(tracks.size(), 0);  // the track's drive root is there
    std::unordered_map<std::string, bool> root_exists;
    bool any_root = false;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        paths.push_back(path_of(*tracks[i]));
        if (paths.back() && paths.back()->empty()) paths.back().reset();  // no path at all
        if (!paths.back()) continue;
        auto [it, fresh] = root_exists.try_emplace(drive_root(*paths.back()), false);
        // `fresh` is true only for a root not met before, so thousands of tracks on one drive cost
        // a single test.
        if (fresh) it->second = _exists(it->first);
        any_root = any_root || it->second;
        on_root[i] = it->second;
    }
    // 2. With no root attached at all the check would only empty the library.
    const bool check = connected_only && any_root;
    // 3. The walk, on a budget.
    DriveSplit out;
    out.kept.reserve(tracks.size());
    // The clock starts after the roots have been tested, so the budget covers only the walk below.
    const double start = clock.monotonic();
    bool out_of_time = false;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const auto& path = paths[i];
        // A track without a path cannot be judged and is kept. Once time has run out the rest are
        // kept unchecked, even those whose root is known to be absent, so both counts are then
        // lower bounds.
        if (!check || !path || out_of_time) {
            out.kept.push_back(tracks[i]);
            continue;
        }
        if (clock.monotonic() - start > budget_s) {
            out_of_time = true;
            out.kept.push_back(tracks[i]);
            continue;
        }
        if (!on_root[i]) {
            ++out.unattached;
            continue;
        }
        // Three outcomes: the reader saw the file, saw that it is gone, or does not know. Only the
        // last one goes to the disk.
        std::optional<bool> found = found_of ? found_of(i) : std::nullopt;
        if (!(found ? *found : _exists(*path)))
            ++out.missing;
        else
            out.kept.push_back(tracks[i]);
    }
    // 4. Never an empty library from a non-empty one.
    if (check && !tracks.empty() && out.kept.empty()) {
        core::log_line(
            "  (the attached-drive check would have left no tracks at all - keeping every track "
            "instead)");
        // Both counts go back to 0 along with the full list, since no track was left out after
        // all.
        return {tracks, 0, 0};
    }
    return out;
}

DriveSplit split_by_live_drive(const std::vector<TrackPtr>& tracks, const PathOf& path_of,
                               bool connected_only, double budget_s) {
    return split_by_live_drive(tracks, path_of, connected_only, budget_s, core::system_clock());
}

std::pair<std::vector<TrackPtr>, std::int64_t> filter_by_live_drive(
    const std::vector<TrackPtr>& tracks, const PathOf& path_of, bool connected_only,
    double budget_s, core::Clock& clock) {
    DriveSplit s = split_by_live_drive(tracks, path_of, connected_only, budget_s, clock);
    // Adds both kinds of loss into one number: 3 on absent drives and 2 missing files give 5.
    // Callers that need them apart use split_by_live_drive.
    return {std::move(s.kept), s.unattached + s.missing};
}

std::pair<std::vector<TrackPtr>, std::int64_t> filter_by_live_drive(
    const std::vector<TrackPtr>& tracks, const PathOf& path_of, bool connected_only,
    double budget_s) {
    return filter_by_live_drive(tracks, path_of, connected_only, budget_s, core::system_clock());
}

}  // namespace tavelo::library
