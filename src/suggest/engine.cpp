// Engine construction: playable tracks, the asset map, curated crates, trust, home crates, the
// tempo index and the per-track data the rounds use; plus the read-only crate questions.
#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <map>
#include <set>
#include <thread>
#include <typeinfo>

#include "core/log.h"
#include "library/unicode_text.h"
#include "suggest/engine_internal.h"

namespace tavelo::suggest {
namespace {

using library::Crate;
using library::EngineTrack;
using library::TrackKey;
using library::TrackPtr;

// Patterns of crates made by tools, matched against the lower-cased name. The third pattern of
// the rule, an empty or all-blank name, is the blank check below.
constexpr std::string_view AUTO_CRATE_WORDS[] = {"lexicon", "smartlist"};

// A library of at least twice this many playable tracks reads them for its columns on more than
// one thread, each a range of at least this many.
constexpr std::size_t COLUMN_RANGE_MIN = 4'096;
// The thread that builds the engine reads one range itself, so at most three more are started.
constexpr std::size_t MAX_COLUMN_THREADS = 4;

// The reference points into the crate, so it holds only as long as the library does.
const std::string& crate_label(const Crate& c) {
    return c.full_name.empty() ? c.name : c.full_name;
}

// Counts the bytes that do not have the UTF-8 continuation form 10xxxxxx, so a name's length is in
// characters rather than bytes: a two-byte "é" counts as one.
std::size_t code_points(std::string_view s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char ch) { return (ch & 0xC0) != 0x80; }));
}

bool made_by_tool(const Crate& c) {
    const std::string lower = library::detail::to_lower(crate_label(c));
    // The label is already the full name or, failing that, the plain name, so a crate counts as
    // blank here only when the text it would be shown by is blank.
    if (library::detail::trim(lower).empty()) return true;
    return std::any_of(std::begin(AUTO_CRATE_WORDS), std::end(AUTO_CRATE_WORDS),
                       [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

// The unqualified class name of an exception, for the log.
std::string error_kind(const std::exception& e) {
    int status = 0;
    const char* raw = typeid(e).name();
    // The demangled text is allocated with malloc and belongs to the caller, hence the free below.
    // On failure the pointer is null, the raw type name is used instead, and freeing null does
    // nothing.
    char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : raw;
    std::free(demangled);
    // Cuts after the last "::", so "a::b::parse_error" becomes "parse_error"; a name without a
    // scope is kept whole.
    auto colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace

std::string genre_of(const EngineTrack& t) {
    const std::string& g = !t.genre_detail.empty() ? t.genre_detail : t.genre;
    return library::detail::to_lower(library::detail::trim(g));
}

// Tempos that can index or window: known, not zero, and small enough to make a whole number of.
bool usable_bpm(std::optional<double> bpm) {
    // The finite test also turns away NaN, which passes the comparison with zero. The size limit
    // matters because callers cast the truncated tempo to long long, and a value out of that
    // type's range would make the cast undefined. Negative tempos are let through.
    return bpm && *bpm != 0.0 && std::isfinite(*bpm) && std::fabs(*bpm) < 1e9;
}

double crate_weight(std::int64_t size) {
    if (size <= 0) return 0.0;
    if (size <= TRUST_TIGHT) return 1.0;
    if (size >= TRUST_LOOSE) return TRUST_FLOOR;
    // Between the two limits the weight falls in proportion to the distance past TRUST_TIGHT. A
    // crate of 280 entries is 220 past 60 on a span of 440, so it weighs 1 - 0.75 * 220 / 440 =
    // 0.625.
    return 1.0 - (1.0 - TRUST_FLOOR) * static_cast<double>(size - TRUST_TIGHT) /
                     static_cast<double>(TRUST_LOOSE - TRUST_TIGHT);
}

// The build steps depend on each other and must keep this order. The asset map needs the playable
// tracks, and the curated crates need the asset map; trust and home crates are drawn from the
// curated ones. The tempo index then gives each track its position, the columns are filled by
// position from trust, home crates and the learned risk, the cells sum up the columns, and the
// home lists use the home ids the columns handed out.
Engine::Engine(const library::BridgedLibrary& lib, std::optional<std::uint64_t> seed,
               learn::Store* store, core::Clock& clock, MergedIdsOf merged_ids)
    : _lib(lib),
      _merged_ids(std::move(merged_ids)),
      _store(store),
      _clock(clock),
      _names(std::make_unique<Interner>()) {
    // Loaded before anything else because _build_columns copies the learned per-track rates out of
    // _risk.
    if (_store) _load_store();
    _tracks.reserve(_lib.all_tracks().size());
    for (const TrackPtr& t : _lib.all_tracks())
        if (t && !t->is_missing && !t->is_corrupt) _tracks.push_back(t);
    _build_asset_map();
    // The optional is tested, not its value, so a seed of 0 is a real seed and gives repeatable
    // draws. Without one, two draws of the random device fill the upper and lower halves of the 64
    // bits.
    _rng.seed(seed ? *seed
                   : (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                         std::random_device{}());
    _curated = _find_curated_crates();
    // Crates may list ids of merged duplicates, so each id goes through the asset map and the set
    // holds ids of playable tracks. Ids with no playable track drop out.
    for (const Crate* c : _curated)
        for (const TrackKey& id : c->track_ids)
            if (auto it = _asset_to_track.find(id); it != _asset_to_track.end())
                _trusted_ids.insert(it->second);
    _trust_by_id = _build_trust();
    // Trust is fixed from here on; the status page asks for this count on every poll.
    _full_trust = static_cast<std::size_t>(std::count_if(
        _trust_by_id.begin(), _trust_by_id.end(), [](const auto& kv) { return kv.second >= 0.9; }));
    _build_home_crates();
    _build_bpm_index();
    _build_columns();
    _build_cells();
    _build_home_lists();
    _scratch = std::make_unique<RoundState>();
}

// Defined here rather than in the header because the unique_ptr members point to types the header
// only declares, and deleting them needs the full types.
Engine::~Engine() = default;

// The models are moved in before the ratings are read, so when reading the ratings throws, the
// models already loaded stay in use. Exceptions derived from std::exception end here as one log
// line and construction goes on.
void Engine::_load_store() {
    try {
        learn::Models m = learn::load(*_store);
        _risk = std::move(m.risk);
        _curve = std::move(m.curve);
        for (auto& [id, verdict] : _store->ratings()) ratings[id] = verdict;
    } catch (const std::exception& e) {
        core::log_line("  (learning store didn't load, scoring without it: " + error_kind(e) +
                       ": " + e.what() + ")");
    }
}

// Only crates are ever looked up in the map, so it holds just the ids some crate lists.
void Engine::_build_asset_map() {
    std::unordered_set<TrackKey> listed;
    // Both crate lists are gathered because the map serves both: the curated crates come from
    // crates(), while the crate index and crate_members walk all_crates().
    for (const Crate& c : _lib.all_crates()) listed.insert(c.track_ids.begin(), c.track_ids.end());
    for (const Crate& c : _lib.crates()) listed.insert(c.track_ids.begin(), c.track_ids.end());
    if (listed.empty()) return;
    _asset_to_track.reserve(listed.size());
    // The visitor is built once and used for each track, so it learns whose merged ids it is being
    // given through this pointer, which must be set before each _merged_ids call.
    const TrackKey* owner = nullptr;
    const std::function<void(const TrackKey&)> visit = [&](const TrackKey& merged) {
        // A merged id never replaces an entry that is already there, so when two tracks claim the
        // same merged id, the one earlier in the library keeps it.
        if (listed.count(merged)) _asset_to_track.try_emplace(merged, *owner);
    };
    for (const TrackPtr& t : _tracks) {
        // A track's own id overrides an earlier claim on it. If track A lists X as merged and X is
        // itself playable, X ends up mapped to X whichever of the two comes first.
        if (listed.count(t->id)) _asset_to_track.insert_or_assign(t->id, t->id);
        owner = &t->id;
        if (_merged_ids) _merged_ids(*t, visit);
    }
}

std::vector<const Crate*> Engine::_find_curated_crates() const {
    std::vector<const Crate*> kept;
    for (const Crate& c : _lib.crates()) {
        if (made_by_tool(c) || c.kind == "folder") continue;
        auto size = static_cast<std::int64_t>(c.size());
        // An empty crate says nothing, and one of DUMP_CRATE_MIN entries or more is left out
        // entirely: 999 entries are kept, 1000 are not.
        if (size == 0 || size >= DUMP_CRATE_MIN) continue;
        bool any = std::any_of(c.track_ids.begin(), c.track_ids.end(),
                               [&](const TrackKey& id) { return _asset_to_track.count(id) > 0; });
        if (any) kept.push_back(&c);
    }
    // Shorter names come first, then byte order, then library order. This decides which of several
    // crates with the same content survives the duplicate check below, and it is also the order of
    // the returned list.
    std::stable_sort(kept.begin(), kept.end(), [](const Crate* a, const Crate* b) {
        auto la = code_points(a->name), lb = code_points(b->name);
        return la != lb ? la < lb : a->name < b->name;
    });
    // Holds the content of the crates kept so far. Sorting the ids and dropping repeats makes two
    // crates equal when they list the same ids, whatever the order or the number of times. The ids
    // are compared as listed, before the asset map is applied.
    std::set<std::vector<TrackKey>> taken;
    std::vector<const Crate*> out;
    for (const Crate* c : kept) {
        std::vector<TrackKey> members(c->track_ids.begin(), c->track_ids.end());
        std::sort(members.begin(), members.end());
        members.erase(std::unique(members.begin(), members.end()), members.end());
        if (taken.insert(std::move(members)).second) out.push_back(c);
    }
    return out;
}

std::unordered_map<TrackKey, double> Engine::_build_trust() const {
    std::unordered_map<TrackKey, double> trust;
    for (const Crate* c : _curated) {
        double w = crate_weight(static_cast<std::int64_t>(c->size()));
        for (const TrackKey& id : c->track_ids) {
            auto it = _asset_to_track.find(id);
            if (it == _asset_to_track.end()) continue;
            // A new entry starts at 0.0 and the largest weight seen wins, so the order of the
            // crates does not matter. A track in a crate of 280 (0.625) and in one of 40 (1.0)
            // gets 1.0; weights are not added up.
            double& t = trust[it->second];
            if (w > t) t = w;
        }
    }
    return trust;
}

void Engine::_build_home_crates() {
    std::vector<const Crate*> order = _curated;
    // The heaviest crate comes first and, at equal weight, the one with the shorter label;
    // remaining ties keep the order of _curated. Crates of 30 and 55 entries both weigh 1.0, so
    // the label decides between them, not the size.
    std::stable_sort(order.begin(), order.end(), [](const Crate* a, const Crate* b) {
        double wa = crate_weight(static_cast<std::int64_t>(a->size()));
        double wb = crate_weight(static_cast<std::int64_t>(b->size()));
        if (wa != wb) return wa > wb;
        return code_points(crate_label(*a)) < code_points(crate_label(*b));
    });
    for (const Crate* c : order)
        for (const TrackKey& id : c->track_ids)
            if (auto it = _asset_to_track.find(id); it != _asset_to_track.end())
                _crate_by_track.try_emplace(it->second, c);
}

// The tempo index and the layout of the per-track columns. Tracks are grouped by the whole part
// of their tempo (every list in rising order, then the tracks of unknown tempo), each list is cut
// into cells by parsed key and each cell holds its most played tracks first. A round's candidates
// are then whole cells, and a cell's bounds tell whether any of its tracks can reach the list.
void Engine::_build_bpm_index() {
    // An ordered map, because the positions are handed out in the order the lists are walked and
    // must rise with the tempo. A tempo of 127.9 goes to list 127. Members are added in library
    // order, and the ranks below rely on that.
    std::map<long long, std::vector<std::int32_t>> lists;
    std::vector<std::int32_t> unknown;
    // Each track is read once here, so that the sorts below compare plain arrays.
    std::vector<std::int8_t> cam_of(_tracks.size());
    std::vector<std::int64_t> plays(_tracks.size());
    for (std::size_t i = 0; i < _tracks.size(); ++i) {
        const EngineTrack& t = *_tracks[i];
        if (usable_bpm(t.bpm))
            lists[static_cast<long long>(std::trunc(*t.bpm))].push_back(
                static_cast<std::int32_t>(i));
        else
            unknown.push_back(static_cast<std::int32_t>(i));
        auto cam = parse_camelot(t.camelot);
        // -1 marks a key that is missing or does not parse; such tracks share one cell in each
        // tempo list.
        cam_of[i] = cam ? static_cast<std::int8_t>(cam->index()) : std::int8_t{-1};
        plays[i] = t.play_count;
    }
    _cols = std::make_unique<Columns>();
    _cols->lib_index.reserve(_tracks.size());
    _cols->rank.reserve(_tracks.size());
    _seq.assign(_tracks.size(), 0);
    // Lays out one list, appending its tracks at the next free positions. Say it begins at 10 with
    // library tracks 4, 7, 9, keys 8, 3, 8 and plays 1, 0, 5. Sorting gives 7, 9, 4 at positions
    // 10, 11, 12. In library order the positions are then 12, 10, 11, which is what _seq holds
    // from index 10.
    auto lay_out = [&](long long bpm, bool known, std::vector<std::int32_t>& members) {
        // The end is filled in once the members are placed, and the cell range later by
        // _build_cells.
        TempoList list{bpm, known, static_cast<std::int32_t>(_cols->lib_index.size()), 0, 0, 0};
        std::vector<std::pair<std::int32_t, std::int32_t>> by_cell;  // (lib index, rank)
        by_cell.reserve(members.size());
        for (std::size_t r = 0; r < members.size(); ++r)
            by_cell.emplace_back(members[r], static_cast<std::int32_t>(r));
        // Stable, so tracks with the same key and play count stay in library order and the layout
        // is the same on each build.
        std::stable_sort(by_cell.begin(), by_cell.end(), [&](const auto& a, const auto& b) {
            auto ca = cam_of[static_cast<std::size_t>(a.first)],
                 cb = cam_of[static_cast<std::size_t>(b.first)];
            if (ca != cb) return ca < cb;
            return plays[static_cast<std::size_t>(a.first)] >
                   plays[static_cast<std::size_t>(b.first)];
        });
        for (const auto& [lib, r] : by_cell) {
            _seq[static_cast<std::size_t>(list.begin + r)] =
                static_cast<std::int32_t>(_cols->lib_index.size());
            _cols->lib_index.push_back(lib);
            _cols->rank.push_back(r);
        }
        list.end = static_cast<std::int32_t>(_cols->lib_index.size());
        // The list of unknown tempo is kept out of the index, so a tempo window never reaches it.
        if (known) _bpm_index[bpm] = static_cast<std::int32_t>(_lists.size());
        _lists.push_back(list);
    };
    for (auto& [bpm, members] : lists) lay_out(bpm, true, members);
    // Laid out last, even when empty. Its tempo of 0 is a filler: a known tempo of 0.5 also
    // truncates to 0, and the known flag tells the two lists apart.
    lay_out(0, false, unknown);
    // The inverse of lib_index. Each playable track has exactly one position, and the range
    // threads in _build_columns rely on this to write without overlapping.
    _pos_of_lib.assign(_tracks.size(), 0);
    for (std::size_t p = 0; p < _cols->lib_index.size(); ++p)
        _pos_of_lib[static_cast<std::size_t>(_cols->lib_index[p])] = static_cast<std::int32_t>(p);
}

// Per-track texts come from small vocabularies (genres, artists, keys, crates), so each distinct
// raw text is worked out once and later tracks with it only look it up.
void Engine::_build_columns() {
    Columns& c = *_cols;
    Interner& names = *_names;
    const std::size_t n = _tracks.size();
    for (auto* v : {&c.bpm, &c.alt, &c.nov, &c.trust}) v->resize(n);
    for (auto* v : {&c.genre, &c.words, &c.plain_genre, &c.camelot, &c.recording, &c.home,
                    &c.risk_genre, &c.cell})
        v->assign(n, NONE);
    // Artist keys are left unset here and worked out by _artist_at when first needed.
    c.artist.assign(n, ARTIST_UNSET);
    _recordings.resize(n);
    c.cam.assign(n, -1);
    c.jitter_key.resize(n);
    c.play_count.resize(n);
    c.track.resize(n);
    _by_text.resize(n);
    // Positions run in tempo order, which jumps about the tracks' memory; the tracks are read in
    // library order instead (a large library in a few ranges at once, each on a thread of its
    // own), and only what hands out text ids goes by position, so that ids come in the order
    // the positions first meet each text. Texts are told apart first by numbers local to a
    // range, then by numbers for the whole library.
    std::vector<std::int32_t> genre_local(n), camelot_local(n, NONE);
    std::vector<const Crate*> home_of(n, nullptr);
    // What one thread finds out by itself. An exception must not leave a thread's function, as
    // that would end the program, so it is stored here and thrown again after the join.
    struct Range {
        std::size_t begin = 0, end = 0;
        std::vector<const EngineTrack*> genre_first;  // a track of each genre + genre_detail
        std::vector<const std::string*> camelot_text;
        std::exception_ptr failed;
    };
    // Runs on several threads at once without a lock. Each library index lies in one range and
    // maps to a position of its own, so no two threads write the same element; the trust and home
    // crate maps are only read. Text ids must not be handed out in here, as that would change
    // shared state in an order that depends on timing.
    auto read_range = [&](Range& r) {
        try {
            std::unordered_map<std::string, std::int32_t> genre_keys;  // genre U+001F detail
            // The keys are views into the tracks' own strings, so the texts are not copied; the
            // tracks outlive this map.
            std::unordered_map<std::string_view, std::int32_t> camelot_keys;
            std::vector<std::int8_t> cam_of;  // the parsed key of each local key text
            std::string key;
            for (std::size_t i = r.begin; i < r.end; ++i) {
                const auto p = static_cast<std::size_t>(_pos_of_lib[i]);
                const EngineTrack& t = *_tracks[i];
                c.track[p] = _tracks[i];
                c.jitter_key[p] = text_key_of(t.id.text());
                c.bpm[p] = t.bpm.value_or(0.0);
                c.alt[p] = t.bpm_ambiguous ? t.bpm_alt.value_or(0.0) : 0.0;
                c.play_count[p] = t.play_count;
                c.nov[p] = novelty_value(t.play_count);
                // The separator keeps pairs apart that would join to the same text, such as "ab" +
                // "c" and "a" + "bc".
                key.assign(t.genre).push_back('\x1f');
                key.append(t.genre_detail);
                auto g =
                    genre_keys.try_emplace(key, static_cast<std::int32_t>(r.genre_first.size()));
                // The local number is the index in genre_first, so the map and the list must grow
                // together.
                if (g.second) r.genre_first.push_back(&t);
                genre_local[p] = g.first->second;
                // A track without a key text keeps the NONE and -1 the columns were filled with.
                if (!t.camelot.empty()) {
                    auto k = camelot_keys.try_emplace(
                        t.camelot, static_cast<std::int32_t>(r.camelot_text.size()));
                    if (k.second) {
                        r.camelot_text.push_back(&t.camelot);
                        // Parsed once for each distinct text in the range; cam_of grows in step
                        // with camelot_text, so both share the local number as index.
                        const auto cam = parse_camelot(t.camelot);
                        cam_of.push_back(cam ? static_cast<std::int8_t>(cam->index())
                                             : std::int8_t{-1});
                    }
                    camelot_local[p] = k.first->second;
                    c.cam[p] = cam_of[static_cast<std::size_t>(k.first->second)];
                }
                _recordings[i] = {library::identities_of(t).track_id, static_cast<std::int32_t>(p)};
                auto trust = _trust_by_id.find(t.id);
                c.trust[p] = trust == _trust_by_id.end() ? 0.0 : trust->second;
                // A home crate without a full name is treated as no home in the columns.
                if (const Crate* home = _home_of(t.id); home && !home->full_name.empty())
                    home_of[p] = home;
                _by_text[i] = {c.jitter_key[p], static_cast<std::int32_t>(p)};
            }
        } catch (...) {
            r.failed = std::current_exception();
        }
    };
    // 8,191 tracks give one range and 8,192 give two, if the machine has the threads.
    // hardware_concurrency may report 0; raising that to 1 keeps the upper limit from falling
    // below the lower one, which clamp requires.
    const std::size_t parts = std::clamp<std::size_t>(
        n / COLUMN_RANGE_MIN, 1,
        std::min<std::size_t>(MAX_COLUMN_THREADS,
                              std::max(1u, std::thread::hardware_concurrency())));
    std::vector<Range> ranges(parts);
    for (std::size_t k = 0; k < parts; ++k) {
        // Each range ends where the next begins, so none is skipped or read twice. With 12,290
        // tracks in three parts the borders are 0, 4096, 8193 and 12290.
        ranges[k].begin = n * k / parts;
        ranges[k].end = n * (k + 1) / parts;
    }
    {
        std::vector<std::thread> threads;
        for (std::size_t k = 1; k < parts; ++k)
            threads.emplace_back([&, k] { read_range(ranges[k]); });
        read_range(ranges[0]);
        for (auto& t : threads) t.join();
    }
    // If several ranges failed, the error of the first one in library order is thrown.
    for (const Range& r : ranges)
        if (r.failed) std::rethrow_exception(r.failed);
    std::vector<const EngineTrack*> genre_first;
    std::vector<const std::string*> camelot_text;
    {
        std::unordered_map<std::string, std::int32_t> genre_keys;
        std::unordered_map<std::string_view, std::int32_t> camelot_keys;
        std::string key;
        for (const Range& r : ranges) {
            // Translate a range's local numbers to library-wide ones. If the second range's genre
            // 0 was already met as number 3, genre_to[0] is 3 and the range's tracks are rewritten
            // from 0 to 3.
            std::vector<std::int32_t> genre_to, camelot_to;
            for (const EngineTrack* t : r.genre_first) {
                key.assign(t->genre).push_back('\x1f');
                key.append(t->genre_detail);
                auto g = genre_keys.try_emplace(key, static_cast<std::int32_t>(genre_first.size()));
                if (g.second) genre_first.push_back(t);
                genre_to.push_back(g.first->second);
            }
            for (const std::string* text : r.camelot_text) {
                auto k =
                    camelot_keys.try_emplace(*text, static_cast<std::int32_t>(camelot_text.size()));
                if (k.second) camelot_text.push_back(text);
                camelot_to.push_back(k.first->second);
            }
            if (parts == 1) break;  // its numbers are the library's already
            for (std::size_t i = r.begin; i < r.end; ++i) {
                const auto p = static_cast<std::size_t>(_pos_of_lib[i]);
                genre_local[p] = genre_to[static_cast<std::size_t>(genre_local[p])];
                if (camelot_local[p] != NONE)
                    camelot_local[p] = camelot_to[static_cast<std::size_t>(camelot_local[p])];
            }
        }
    }
    // UNKNOWN means not worked out yet. It has to differ from NONE, which is a finished answer for
    // a track with no genre text.
    struct GenreIds {
        std::int32_t genre = UNKNOWN, words = UNKNOWN, plain = UNKNOWN, risk = UNKNOWN;
    };
    std::vector<GenreIds> genre_ids(genre_first.size());
    std::vector<std::int32_t> camelot_ids(camelot_text.size(), UNKNOWN);
    std::unordered_map<const Crate*, std::int32_t> home_ids;
    // Runs on one thread and in position order, so the ids do not depend on how many ranges the
    // tracks were read in.
    for (std::size_t p = 0; p < n; ++p) {
        GenreIds& g = genre_ids[static_cast<std::size_t>(genre_local[p])];
        if (g.genre == UNKNOWN) {
            const EngineTrack& t = *genre_first[static_cast<std::size_t>(genre_local[p])];
            const std::string text = genre_of(t);
            g = {text.empty() ? NONE : names.genre.id(text), names.words.id(genre_words(text)),
                 names.plain_genre.id(library::detail::to_lower(t.genre)),
                 names.risk_genre.id(learn::track_genre_key(t))};
        }
        c.genre[p] = g.genre;
        c.words[p] = g.words;
        c.plain_genre[p] = g.plain;
        c.risk_genre[p] = g.risk;
        if (camelot_local[p] != NONE) {
            std::int32_t& id = camelot_ids[static_cast<std::size_t>(camelot_local[p])];
            if (id == UNKNOWN)
                id = names.camelot.id(*camelot_text[static_cast<std::size_t>(camelot_local[p])]);
            c.camelot[p] = id;
        }
        if (const Crate* home = home_of[p]) {
            auto h = home_ids.find(home);
            if (h == home_ids.end())
                h = home_ids.emplace(home, names.home.id(home->full_name)).first;
            c.home[p] = h->second;
        }
    }
    // Sorted for the binary search in _positions_with_text, which the loop over learned rates at
    // the end of this method already uses.
    std::sort(_by_text.begin(), _by_text.end());
    // Recording ids: equal digests get equal ids, handed out in sorted order (no hash table of
    // every track); a round finds a played recording's id by binary search.
    // The same order as the pairs' own: each digest is read once as two big-endian words, and
    // those are sorted with the positions.
    struct Sortable {
        std::uint64_t hi, lo;
        std::int32_t p;
        bool operator<(const Sortable& o) const {
            return hi != o.hi ? hi < o.hi : lo != o.lo ? lo < o.lo : p < o.p;
        }
    };
    {
        std::vector<Sortable> keys;
        keys.reserve(_recordings.size());
        for (const auto& [d, p] : _recordings) {
            Sortable k{0, 0, p};
            // The first byte ends up in the highest bits, so comparing the two words as numbers
            // gives the same order as comparing the sixteen bytes one by one.
            for (std::size_t i = 0; i < 8; ++i) {
                k.hi = k.hi << 8 | d[i];
                k.lo = k.lo << 8 | d[i + 8];
            }
            keys.push_back(k);
        }
        std::sort(keys.begin(), keys.end());
        // Writes the sorted keys back as bytes, highest first, undoing the packing above; for b =
        // 0 the shift is 56 and yields the top byte.
        for (std::size_t i = 0; i < keys.size(); ++i) {
            auto& [d, p] = _recordings[i];
            for (std::size_t b = 0; b < 8; ++b) {
                d[b] = static_cast<std::uint8_t>(keys[i].hi >> (56 - 8 * b));
                d[b + 8] = static_cast<std::uint8_t>(keys[i].lo >> (56 - 8 * b));
            }
            p = keys[i].p;
        }
    }
    // Goes up at each new digest. With digests A, A, B at positions 5, 9, 2, positions 5 and 9 get
    // id 0 and position 2 gets id 1.
    std::int32_t id = -1;
    for (std::size_t i = 0; i < _recordings.size(); ++i) {
        if (i == 0 || _recordings[i].first != _recordings[i - 1].first) ++id;
        c.recording[static_cast<std::size_t>(_recordings[i].second)] = id;
        // The second value changes meaning here from position to recording id, so the position has
        // to be used before this line. Entries of one recording become identical pairs, which lets
        // unique reduce them to one each.
        _recordings[i].second = id;
    }
    _recordings.erase(std::unique(_recordings.begin(), _recordings.end()), _recordings.end());
    // Must be filled before _build_cells, which reads it. One id text may match several positions,
    // and each of them gets the rate.
    c.pull.assign(n, 0.0);
    if (_risk)
        for (const auto& [text, rate] : _risk->by_track)
            for (std::int32_t p : _positions_with_text(text))
                c.pull[static_cast<std::size_t>(p)] = rate;
}

std::vector<std::int32_t> Engine::_positions_with_text(const std::string& text) const {
    std::vector<std::int32_t> out;
    const std::uint64_t key = text_key_of(text);
    // -1 is below any position, so the search lands on the first entry with this key.
    auto it = std::lower_bound(_by_text.begin(), _by_text.end(), std::pair{key, std::int32_t{-1}});
    // Different texts may share a key, so the full id text is compared before a position is
    // accepted. The positions come out in rising order.
    for (; it != _by_text.end() && it->first == key; ++it)
        if (_cols->track[static_cast<std::size_t>(it->second)]->id.text() == text)
            out.push_back(it->second);
    return out;
}

// Fills the column on first use and returns the stored key afterwards, so even a lookup changes
// the engine's state and needs the caller's serialising.
std::uint64_t Engine::_artist_at(std::int32_t d) {
    std::uint64_t& key = _cols->artist[static_cast<std::size_t>(d)];
    if (key == ARTIST_UNSET)
        key = artist_key_of(
            library::detail::to_lower(_cols->track[static_cast<std::size_t>(d)]->artist));
    return key;
}

bool Engine::_same_artist(std::int32_t a, std::int32_t b) {
    const std::uint64_t key = _artist_at(a);
    // Different keys settle the question without touching the texts. Equal keys are not proof, so
    // the texts are compared below, first as they are to spare the lower-casing.
    if (key == ARTIST_NONE || key != _artist_at(b)) return false;
    const std::string& ta = _cols->track[static_cast<std::size_t>(a)]->artist;
    const std::string& tb = _cols->track[static_cast<std::size_t>(b)]->artist;
    return ta == tb || library::detail::to_lower(ta) == library::detail::to_lower(tb);
}

void Engine::_build_cells() {
    Columns& c = *_cols;
    // One flag for each risk genre, shared by all cells; it must be back to zero before the next
    // cell starts.
    std::vector<std::uint8_t> in_cell(_names->risk_genre.size(), 0);
    for (std::size_t li = 0; li < _lists.size(); ++li) {
        TempoList& list = _lists[li];
        list.cell_begin = static_cast<std::int32_t>(_cells.size());
        // The tracks of a list are already sorted by parsed key, so each run of equal keys is one
        // cell and a single pass finds them all.
        for (std::int32_t p = list.begin; p < list.end;) {
            const auto cam = c.cam[static_cast<std::size_t>(p)];
            Cell cell;
            cell.begin = p;
            cell.list = static_cast<std::int32_t>(li);
            cell.cam = cam;
            cell.camelot = c.camelot[static_cast<std::size_t>(p)];
            cell.bpm_lo = cell.bpm_hi = c.bpm[static_cast<std::size_t>(p)];
            cell.goto_end = p;
            for (; p < list.end && c.cam[static_cast<std::size_t>(p)] == cam; ++p) {
                const auto i = static_cast<std::size_t>(p);
                // Cells go by parsed key but camelot ids go by text, so a cell may hold several
                // ids, above all the one for keys that did not parse. MIXED says that no single id
                // stands for the whole cell.
                if (c.camelot[i] != cell.camelot) cell.camelot = MIXED;
                cell.bpm_lo = std::min(cell.bpm_lo, c.bpm[i]);
                cell.bpm_hi = std::max(cell.bpm_hi, c.bpm[i]);
                cell.nov_lo = std::min(cell.nov_lo, c.nov[i]);
                cell.nov_hi = std::max(cell.nov_hi, c.nov[i]);
                cell.trust_hi = std::max(cell.trust_hi, c.trust[i]);
                cell.any_alt = cell.any_alt || c.alt[i] != 0.0;
                // Play counts fall within a cell, so the tracks with enough plays form its front
                // part and this ends just past the last of them. Counts of 9, 4, 2, 0 from
                // position 20 give 22; with no such track it stays at the cell's begin.
                if (c.play_count[i] >= GOTO_MIN_PLAYS) cell.goto_end = p + 1;
                cell.any_pull = cell.any_pull || c.pull[i] > learn::OWN_PULL_OVER;
                c.cell[i] = static_cast<std::int32_t>(_cells.size());
            }
            cell.end = p;
            cell.genres_begin = static_cast<std::int32_t>(_cell_genres.size());
            // Lists each risk genre of the cell once, in the order met, as the range genres_begin
            // to genres_end of _cell_genres.
            for (std::int32_t q = cell.begin; q < cell.end; ++q) {
                const std::int32_t g = c.risk_genre[static_cast<std::size_t>(q)];
                if (in_cell[static_cast<std::size_t>(g)]) continue;
                in_cell[static_cast<std::size_t>(g)] = 1;
                _cell_genres.push_back(g);
            }
            cell.genres_end = static_cast<std::int32_t>(_cell_genres.size());
            // Clears just the flags this cell set, so the cost follows the cell's genres rather
            // than the whole vocabulary.
            for (auto k = static_cast<std::size_t>(cell.genres_begin); k < _cell_genres.size(); ++k)
                in_cell[static_cast<std::size_t>(_cell_genres[k])] = 0;
            _cells.push_back(cell);
        }
        list.cell_end = static_cast<std::int32_t>(_cells.size());
    }
}

void Engine::_build_home_lists() {
    _home_members.assign(_names->home.size(), {});
    // Walked by rising position, so each home's list is sorted by position.
    for (std::size_t p = 0; p < _tracks.size(); ++p)
        if (_cols->home[p] != NONE)
            _home_members[static_cast<std::size_t>(_cols->home[p])].push_back(
                static_cast<std::int32_t>(p));
}

const Crate* Engine::_home_of(const TrackKey& id) const {
    auto it = _crate_by_track.find(id);
    return it == _crate_by_track.end() ? nullptr : it->second;
}

void Engine::_candidate_positions(std::optional<double> bpm, std::vector<std::int32_t>& out) const {
    out.clear();
    if (!usable_bpm(bpm)) {
        out = _pos_of_lib;  // every playable track, in library order
        return;
    }
    for (const auto& w : CANDIDATE_WINDOWS) {
        // Whole tempo lists are taken, so the result is coarser than the window and may hold
        // tracks slightly outside it. With factors of, say, 0.9 and 1.1, a tempo of 100 takes
        // lists 90 to 111, both included.
        auto lo = static_cast<long long>(std::trunc(*bpm * w[0]));
        auto hi = static_cast<long long>(std::trunc(*bpm * w[1])) + 1;
        for (auto it = _bpm_index.lower_bound(lo); it != _bpm_index.end() && it->first <= hi;
             ++it) {
            const TempoList& list = _lists[static_cast<std::size_t>(it->second)];
            // Copied from _seq rather than counted from begin to end, because positions run by
            // cell and callers get each list in library order.
            out.insert(out.end(), _seq.begin() + list.begin, _seq.begin() + list.end);
        }
    }
}

std::vector<TrackPtr> Engine::candidates(std::optional<double> bpm) const {
    std::vector<std::int32_t> idx;
    _candidate_positions(bpm, idx);
    std::vector<TrackPtr> out;
    out.reserve(idx.size());
    for (std::int32_t i : idx) out.push_back(_cols->track[static_cast<std::size_t>(i)]);
    return out;
}

const std::unordered_map<TrackKey, std::vector<std::string>>& Engine::_crate_index() const {
    // Built on the first question, not at construction. The once-flag makes callers that arrive
    // together wait for the one that builds; afterwards the map is only read.
    std::call_once(_crates_once, [this] {
        std::vector<const Crate*> order;
        for (const Crate& c : _lib.all_crates()) order.push_back(&c);
        // The names are added to each track in this crate order, so sorting here is what puts
        // curated and smaller crates first in each answer.
        std::stable_sort(order.begin(), order.end(), [](const Crate* a, const Crate* b) {
            bool ca = a->is_curated(), cb = b->is_curated();
            if (ca != cb) return ca;
            return a->track_ids.size() < b->track_ids.size();
        });
        for (const Crate* c : order) {
            const std::string& label = crate_label(*c);
            for (const TrackKey& id : c->track_ids) {
                auto it = _asset_to_track.find(id);
                if (it == _asset_to_track.end()) continue;
                auto& names = _crates_of[it->second];
                // A label is listed once for a track, even when two crates share it or one crate
                // lists both the track's own id and a merged one.
                if (std::find(names.begin(), names.end(), label) == names.end())
                    names.push_back(label);
            }
        }
    });
    return _crates_of;
}

// The index is keyed by the ids of playable tracks, so the id of a merged duplicate finds nothing
// here.
std::vector<std::string> Engine::crates_holding(const TrackKey& id) const {
    const auto& index = _crate_index();
    auto it = index.find(id);
    return it == index.end() ? std::vector<std::string>{} : it->second;
}

// The match is exact, including case, against the full name or, where that is empty, the plain
// name. A crate whose tracks are all unplayable gives an empty set, which is not the same as no
// crate of that name.
std::optional<IdSet> Engine::crate_members(std::string_view name) const {
    for (const Crate& c : _lib.all_crates()) {
        if (crate_label(c) != name) continue;
        IdSet members;
        for (const TrackKey& id : c.track_ids)
            if (auto it = _asset_to_track.find(id); it != _asset_to_track.end())
                members.insert(it->second);
        return members;
    }
    return std::nullopt;
}

// The result is also empty when the home crate has no full name, so an empty text does not prove
// that the track has no home.
std::string Engine::home_crate(const EngineTrack& track) const {
    const Crate* home = _home_of(track.id);
    return home ? home->full_name : std::string{};
}

std::size_t Engine::full_trust_count() const { return _full_trust; }

std::string Engine::describe() const {
    using library::with_separators;
    auto n = static_cast<std::int64_t>(_tracks.size());
    auto unplayed = static_cast<std::int64_t>(std::count_if(
        _tracks.begin(), _tracks.end(), [](const TrackPtr& t) { return t->play_count == 0; }));
    // Dividing by at least 1 gives a share of 0 for a library with no playable tracks.
    double share =
        static_cast<double>(unplayed) / static_cast<double>(std::max<std::int64_t>(n, 1));
    // The escaped bytes are the UTF-8 form of the middle dot that separates the parts.
    return with_separators(n) + " playable tracks \xC2\xB7 " + with_separators(unplayed) +
           " never played (" + std::to_string(round_half_even(share * 100.0)) + "%) \xC2\xB7 " +
           std::to_string(_curated.size()) + " curated crates covering " +
           with_separators(static_cast<std::int64_t>(_trusted_ids.size())) + " tracks (" +
           with_separators(static_cast<std::int64_t>(full_trust_count())) + " at full trust)";
}

}  // namespace tavelo::suggest
