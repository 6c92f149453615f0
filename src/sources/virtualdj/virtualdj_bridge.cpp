/*
 * Builds the common library from the VirtualDJ index. build discovers the databases, indexes them
 * through the tag cache, sets streaming songs apart, drops songs by drive state and merges the
 * rest by portable track id. The merge fills alias_of and in_library, which _crates needs to turn
 * listed paths into ids of kept tracks, so it has to run first. History entries are completed from
 * the same index, which lets their track ids meet those of the tracks when plays are counted. The
 * lookups carry the index to the history code, either borrowed or with shared ownership.
 */
#include "sources/virtualdj/virtualdj_bridge.h"

#include <unordered_map>
#include <unordered_set>

#include "core/log.h"
#include "library/now_playing.h"

namespace fs = std::filesystem;

namespace tavelo::virtualdj {

namespace {

library::TrackPtr _to_track(const VDJRawTrack& raw) {
    auto t = std::make_shared<VirtualDJTrack>();
    t->id = raw.id;
    t->artist = raw.artist;
    t->title = raw.title;
    t->genre = raw.genre;
    t->bpm = raw.bpm;
    t->camelot = raw.camelot;
    t->duration_s = raw.duration_s;
    t->file_path = raw.file_path;
    return t;
}

void _log_tag_notes(const FileCache& cache) {
    if (!cache.failures().empty()) {
        std::int64_t total = 0;
        std::string why;
        // Failures of 2 for reason x and 1 for reason y print as "3 audio files gave no tags: 2 x,
        // 1 y".
        for (const auto& [reason, n] : cache.failures()) {
            total += n;
            why += (why.empty() ? "" : ", ") + library::with_separators(n) + " " + reason;
        }
        core::log_line("  (" + library::with_separators(total) +
                       " audio files gave no tags: " + why + ")");
    }
    if (cache.skipped_for_time() > 0)
        core::log_line("  (" + library::with_separators(cache.skipped_for_time()) +
                       " songs still to read tags from -- they come in on the next start)");
}

std::vector<library::Crate> _crates(const std::optional<fs::path>& home,
                                    const std::unordered_map<std::string, std::string>& alias_of,
                                    const std::unordered_set<std::string>& in_library) {
    std::vector<library::Crate> out;
    for (const auto& c : iter_crates(home)) {
        std::vector<library::TrackKey> ids;
        std::unordered_set<std::string> seen;
        for (const auto& p : c.paths) {
            std::string id = local_id(p);
            // The alias step must come before the membership test: the id of a merged song is not
            // in in_library, so without it the song would be missing from the crate.
            if (auto a = alias_of.find(id); a != alias_of.end()) id = a->second;
            // Testing for repeats after the alias step makes two listed files of one merged track
            // count once. Streaming songs and songs left out by the drive split are not in
            // in_library and fall away here.
            if (!in_library.count(id) || !seen.insert(id).second) continue;
            ids.emplace_back(std::move(id));
        }
        // A crate with no song in the library is left out altogether.
        if (!ids.empty())
            out.push_back(library::make_crate(c.name, std::move(ids), "crate", c.full_name));
    }
    return out;
}

// Plays per portable track id: an entry counts when its track differs from the previous one's.
std::unordered_map<std::string, std::int64_t> _play_counts(
    const std::vector<VDJHistoryEntry>& entries) {
    std::unordered_map<std::string, std::int64_t> counts;
    std::string previous;
    bool any = false;
    for (const auto& e : entries) {
        std::string tid = e.track_id();
        // Plays A, A, B, A give A 2 and B 1, so the entries must come in time order. `any` keeps
        // the first entry from being compared with the empty initial value.
        if (!any || tid != previous) ++counts[tid];
        previous = std::move(tid);
        any = true;
    }
    return counts;
}

}  // namespace

fs::path file_cache_path(const fs::path& data_folder) {
    // Joining an empty folder with the name would give a path relative to the working directory,
    // so the empty path is passed on instead.
    return data_folder.empty() ? fs::path() : data_folder / FILE_CACHE_NAME;
}

TrackLookup lookup_in(const LibraryIndex& index) {
    return [&index](const std::string& id) -> std::optional<KnownTrack> {
        const VDJRawTrack* t = index.find(id);
        if (!t) return std::nullopt;
        return KnownTrack{t->artist, t->title, t->genre, t->camelot, t->bpm, t->duration_s};
    };
}

TrackLookup lookup_in(std::shared_ptr<const LibraryIndex> index) {
    TrackLookup inner = lookup_in(*index);  // refers to *index, which the lambda keeps alive
    // Moving the shared_ptr leaves the index itself where it is, so the reference inside inner
    // stays valid. The pointer passed in must not be null, as it is dereferenced above.
    return [index = std::move(index), inner = std::move(inner)](const std::string& id) {
        return inner(id);
    };
}

std::shared_ptr<const LibraryIndex> cached_index(const BuildOptions& o) {
    const Discovery found = discover(o.override, o.places);
    // The time budget of 0 keeps the cache from opening audio files, and the cache is not saved.
    // An empty database list gives an empty index here, where build throws.
    FileCache cache(file_cache_path(o.data_folder), 0.0);
    return std::make_shared<const LibraryIndex>(
        library_index(found.databases, &cache, found.home, o.places));
}

std::unique_ptr<library::BridgedLibrary> build(const BuildOptions& o, BuildStats* stats) {
    const Discovery found = discover(o.override, o.places);
    if (found.databases.empty())
        throw library::NotFound(o.override ? "No VirtualDJ database found at " + *o.override
                                           : "No VirtualDJ database found on this machine");
    core::Clock& clock = o.clock ? *o.clock : core::system_clock();
    FileCache cache(file_cache_path(o.data_folder), o.tag_budget_s, clock);
    const LibraryIndex index = library_index(found.databases, &cache, found.home, o.places);
    // Saving right after the index is read keeps the new tags even if a later step throws.
    if (!o.data_folder.empty()) cache.save();
    _log_tag_notes(cache);

    std::vector<library::TrackPtr> files;
    std::vector<library::TrackPtr> streaming;
    // Streaming songs bypass the drive split, as their file_path is a reference and not a file;
    // they also take no part in the merge, the crates or the play counts.
    for (const auto& raw : index.tracks)
        (raw.is_streaming ? streaming : files).push_back(_to_track(raw));
    library::DriveSplit split = library::split_by_live_drive(
        files, [](const library::EngineTrack& t) { return t.file_path; }, o.connected_only);

    std::vector<library::TrackPtr> tracks;
    std::unordered_map<std::string, library::TrackPtr> by_track_id;
    std::unordered_map<std::string, std::string> alias_of;  // alias id -> kept track's id
    std::vector<std::pair<std::string, library::TrackPtr>> aliases;
    std::unordered_set<std::string> in_library;
    for (auto& t : split.kept) {
        // The first track with a given portable id is kept. When a second file of the same song
        // follows, its id becomes an alias that points straight at the kept track, so aliases
        // never form chains.
        auto [it, fresh] = by_track_id.try_emplace(t->track_id(), t);
        if (fresh) {
            in_library.insert(t->id.text());
            tracks.push_back(t);
        } else {
            alias_of.emplace(t->id.text(), it->second->id.text());
            aliases.emplace_back(t->id.text(), it->second);
        }
    }

    std::vector<library::Crate> all_crates = _crates(found.home, alias_of, in_library);
    // Entries found in the index take its artist, title and any known length, the three values a
    // portable id is made from; with the history file's own values the ids could differ from the
    // tracks' and the plays would be lost.
    const auto history = history_entries(found.home, lookup_in(index));
    const auto counts = _play_counts(history);
    for (auto& t : tracks)
        if (auto c = counts.find(t->track_id()); c != counts.end()) t->play_count = c->second;

    // Needs tracks and all_crates whole, so it has to come before both are moved into the library.
    std::vector<library::Crate> curated = library::curated_onto_tracks(tracks, all_crates);

    if (stats) {
        stats->databases = static_cast<std::int64_t>(found.databases.size());
        // Counted before the drive split and the merge and including streaming songs, so it can
        // exceed the number of library tracks.
        stats->songs = static_cast<std::int64_t>(index.tracks.size());
        stats->tag_reads_late = cache.skipped_for_time();
        stats->unreadable = cache.failures();
        stats->history_entries = static_cast<std::int64_t>(history.size());
    }
    // The library receives an empty history list; the entries read above serve the play counts and
    // the statistics.
    auto lib = std::make_unique<library::BridgedLibrary>(
        std::move(tracks), std::move(curated), std::move(all_crates),
        split.unattached + split.missing, std::vector<library::HistoryEntry>{},
        std::move(streaming), split.missing);
    for (auto& [id, t] : aliases) lib->add_alias(id, t);
    return lib;
}

// Finding no database is no error here: the index is then empty and the entries get nothing from
// it.
std::vector<VDJHistoryEntry> history_for(const BuildOptions& o) {
    const Discovery found = discover(o.override, o.places);
    core::Clock& clock = o.clock ? *o.clock : core::system_clock();
    FileCache cache(file_cache_path(o.data_folder), o.tag_budget_s, clock);
    const LibraryIndex index = library_index(found.databases, &cache, found.home, o.places);
    return history_entries(found.home, lookup_in(index));
}

}  // namespace tavelo::virtualdj
