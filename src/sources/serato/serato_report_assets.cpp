// The asset breakdown and the locations report: raw counts straight from the asset table, set
// beside what the reader's default filter keeps.
#include <algorithm>
#include <array>
#include <iterator>
#include <map>

#include "sources/serato/report_text.h"
#include "sources/serato/report_tracks.h"
#include "sources/serato/serato_adapter.h"
#include "sources/serato/serato_reports.h"

namespace tavelo::serato {
namespace {

using namespace report_text;
using report_tracks::Tracks;

// Present audio: what Serato can play from this library.
constexpr const char* PRESENT_AUDIO = "type = 'audio' AND is_missing = 0";
// length_sec, else length_ms in whole seconds.
constexpr const char* DURATION_SQL =
    "CASE WHEN length_sec IS NOT NULL THEN length_sec "
    "WHEN length_ms IS NOT NULL THEN CAST(length_ms / 1000 AS INTEGER) END";

const std::string RULE(66, '=');

// Half-open: a duration of exactly 30 falls in 30 to 60, not in 10 to 30.
struct Band {
    std::int64_t lo, hi;
};
// The bands join without gaps or overlap, so a duration lands in one at most. One of 100000
// seconds or more is in none of them, though it still counts in the per-location totals.
constexpr Band BANDS[] = {{0, 10},    {10, 30},   {30, 60},     {60, 120},
                          {120, 300}, {300, 600}, {600, 100000}};

std::string _loc(const std::optional<std::int64_t>& id) { return id ? std::to_string(*id) : "?"; }

// The map hands over its entries in key order and the stable sort keeps that order among equal
// counts, so ties print the same way on every run: {1: 5, 2: 9, 3: 5} gives 2, 1, 3.
template <class K, class Less>
std::vector<std::pair<K, std::int64_t>> _most_first(const std::map<K, std::int64_t, Less>& counts) {
    std::vector<std::pair<K, std::int64_t>> out(counts.begin(), counts.end());
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

// Drives without a uri are left out, so a failed look-up covers both an unknown location and one
// with no uri.
std::map<std::int64_t, std::string> _uris(SeratoLibrary& lib) {
    std::map<std::int64_t, std::string> uris;
    for (const auto& d : lib.drives())
        if (!d.database_uri.empty()) uris[d.location_id] = d.database_uri;
    return uris;
}

// Taken by value so the sort leaves the caller's list alone. Duplicates stay: 3, 1, 3 gives "[1,
// 3, 3]".
std::string _list(std::vector<std::int64_t> v) {
    std::sort(v.begin(), v.end());
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
    return out + "]";
}

// Present audio counted in one pass: per location the assets under 60 seconds, the longer ones
// and those without a duration; per duration band; and the artists of the short ones.
struct PresentAudio {
    std::map<std::optional<std::int64_t>, std::array<std::int64_t, 3>> by_location;
    std::array<std::int64_t, std::size(BANDS)> bands{};
    std::int64_t no_duration = 0;
    std::map<std::string, std::int64_t, std::less<>> short_artists;
    // _space_counts runs a binary search on this, so it must stay sorted.
    std::vector<std::int64_t> ids;  // ascending
};

// One scan feeds five sections of the breakdown, so their figures agree with each other.
PresentAudio _present_audio(core::Db& db) {
    PresentAudio p;
    auto st = db.prepare(std::string("SELECT location_id, ") + DURATION_SQL +
                         ", artist, id FROM asset WHERE " + PRESENT_AUDIO);
    while (st.step()) {
        p.ids.push_back(st.get_int(3));
        const auto location = st.opt_int(0);
        const auto duration = st.opt_int(1);
        // A duration of 45 goes to slot 0, one of 60 to slot 1 and an unknown one to slot 2. The
        // first use of a location starts its three counts at zero.
        ++p.by_location[location][!duration ? 2 : *duration < 60 ? 0 : 1];
        if (!duration) {
            ++p.no_duration;
            continue;
        }
        for (std::size_t b = 0; b < std::size(BANDS); ++b)
            if (*duration >= BANDS[b].lo && *duration < BANDS[b].hi) ++p.bands[b];
        const std::string_view artist = st.text_view(2);
        if (*duration >= 60 || artist.empty()) continue;
        // A string_view owns no text, so the map makes its own copy the first time an artist
        // appears.
        auto it = p.short_artists.find(artist);
        if (it == p.short_artists.end()) it = p.short_artists.emplace(artist, 0).first;
        ++it->second;
    }
    std::sort(p.ids.begin(), p.ids.end());
    return p;
}

// Counts the whole table, missing assets included, so its audio figure can exceed the totals of
// the sections on present audio. ORDER BY goes by column position: the count, then the type to
// settle ties.
void _by_type(core::Db& db, std::ostream& out) {
    out << "\n--- all assets by type ---\n";
    auto st = db.prepare("SELECT type, COUNT(*) FROM asset GROUP BY type ORDER BY 2 DESC, 1");
    while (st.step())
        out << "  " << ljust(st.is_null(0) ? "?" : st.get_text(0), 24) << " "
            << rjust(sep(st.get_int(1)), 8) << "\n";
}

void _by_location(const PresentAudio& p, const std::map<std::int64_t, std::string>& uris,
                  std::ostream& out) {
    std::map<std::optional<std::int64_t>, std::int64_t> counts;
    // The three slots are disjoint, so their sum is the location's total: 12 short, 300 long and 4
    // unknown make 316.
    for (const auto& [loc, c] : p.by_location) counts[loc] = c[0] + c[1] + c[2];
    out << "\n--- audio assets by location ---\n";
    for (const auto& [loc, n] : _most_first(counts)) {
        auto it = loc ? uris.find(*loc) : uris.end();
        out << "  loc " << ljust(_loc(loc), 3) << " " << rjust(sep(n), 8) << "   "
            << (it != uris.end() ? it->second : "(internal / no db uri)") << "\n";
    }
}

void _by_band(const PresentAudio& p, std::ostream& out) {
    out << "\n--- audio assets by duration band ---\n";
    for (std::size_t b = 0; b < std::size(BANDS); ++b)
        out << "  " << rjust(std::to_string(BANDS[b].lo), 5) << "-"
            << ljust(std::to_string(BANDS[b].hi), 6) << "s " << rjust(sep(p.bands[b]), 8) << "\n";
    out << "  no duration  " << rjust(sep(p.no_duration), 8) << "\n";
}

void _band_by_location(const PresentAudio& p, std::ostream& out) {
    out << "\n--- duration x location (audio, present) ---\n";
    out << "  " << ljust("loc", 5) << rjust("<60s", 10) << rjust(">=60s", 10)
        << rjust("unknown", 10) << "\n";
    for (const auto& [loc, c] : p.by_location)
        out << "  " << ljust(_loc(loc), 5) << rjust(sep(c[0]), 10) << rjust(sep(c[1]), 10)
            << rjust(sep(c[2]), 10) << "\n";
}

// Space membership from one pass over space_asset: per space the distinct present audio assets
// in it, most first (equal counts by space id, none first), and the assets (any) with more than
// one row. A row without an asset joins no asset; rows without one count as one asset.
struct SpaceCounts {
    std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>> per_space;
    std::int64_t in_several = 0;
};

// `present` must be ascending. Sorting the rows brings those of one asset together, with equal
// spaces side by side, so one walk over the runs does the counting. For rows (7, 1), (7, 1), (7,
// 4) with asset 7 present, in_several grows by 1, and spaces 1 and 4 by 1 each.
SpaceCounts _space_counts(core::Db& db, const std::vector<std::int64_t>& present) {
    using Row = std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>;
    std::vector<Row> rows;  // (asset, space)
    auto st = db.prepare("SELECT asset_id, space_id FROM space_asset");
    while (st.step()) rows.emplace_back(st.opt_int(0), st.opt_int(1));
    // An empty optional sorts before every value, so the rows without an asset form a single run
    // at the front.
    std::sort(rows.begin(), rows.end());
    SpaceCounts out;
    std::map<std::optional<std::int64_t>, std::int64_t> per_space;
    for (std::size_t i = 0; i < rows.size();) {
        std::size_t j = i + 1;
        while (j < rows.size() && rows[j].first == rows[i].first) ++j;
        // Rows are counted and not spaces, so two rows for the same space are enough.
        out.in_several += j - i > 1;
        const auto& asset = rows[i].first;
        // The test for an asset comes first because the search reads its value. Within the run, a
        // space equal to the one before is a repeat and is passed over.
        if (asset && std::binary_search(present.begin(), present.end(), *asset))
            for (std::size_t k = i; k < j; ++k)
                if (k == i || rows[k].second != rows[k - 1].second) ++per_space[rows[k].second];
        i = j;
    }
    out.per_space.assign(per_space.begin(), per_space.end());
    std::stable_sort(out.per_space.begin(), out.per_space.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

void _spaces(SeratoLibrary& lib, const PresentAudio& present, std::ostream& out) {
    out << "\n--- space membership of audio assets ---\n";
    // The heading is already out, so a library without the table shows an empty section here and
    // nothing on assets in several spaces.
    if (!lib.db().has_table("space_asset")) return;
    const auto streaming = lib.streaming_space_ids();
    const auto production = lib.production_space_ids();
    const SpaceCounts counts = _space_counts(lib.db(), present.ids);
    // A space in both sets is marked as production, since that test comes first.
    for (const auto& [id, n] : counts.per_space) {
        auto name = id ? lib.spaces().find(*id) : lib.spaces().end();
        out << "  " << rjust(_loc(id), 3) << "  "
            << ljust(name != lib.spaces().end() ? name->second : "?", 24) << " " << rjust(sep(n), 8)
            << (id && production.count(*id)  ? "  [production]"
                : id && streaming.count(*id) ? "  [streaming]"
                                             : "")
            << "\n";
    }
    out << "\n--- assets in more than one space ---\n";
    out << "  " << sep(counts.in_several) << "\n";
}

void _short_artists(const PresentAudio& p, std::ostream& out) {
    out << "\n--- top 'artist' values among sub-60s audio ---\n";
    out << "  (sample-pack vendors should dominate here)\n";
    auto common = _most_first(p.short_artists);
    for (std::size_t i = 0; i < common.size() && i < 12; ++i)
        out << "      " << ljust(cut(common[i].first, 36), 36) << " "
            << rjust(sep(common[i].second), 6) << "\n";
}

// `tracks` must come from the default query, as breakdown passes it, or the headings below would
// not fit the figures.
void _default_filter(const Tracks& tracks, const std::map<std::int64_t, std::string>& uris,
                     std::ostream& out) {
    std::int64_t no_size = 0, no_duration = 0, ambiguous = 0;
    std::map<std::optional<std::int64_t>, std::int64_t> per_drive;
    for (const auto& t : tracks) {
        // Each line adds 1 where its test holds. A file size that is present but 0 does not count
        // as missing.
        no_size += !t->file_size();
        no_duration += !t->duration_s;
        ambiguous += t->bpm_ambiguous;
        ++per_drive[t->location_id()];
    }
    const auto groups = report_tracks::group_by_identity(tracks);
    const auto& collisions = groups.collisions;
    out << "\n--- what the default filter now yields ---\n";
    out << "  tracks: " << sep(static_cast<std::int64_t>(tracks.size())) << "\n";
    out << "  unique track_ids: " << sep(static_cast<std::int64_t>(groups.unique))
        << "   collisions: " << sep(static_cast<std::int64_t>(collisions.size())) << "\n";
    out << "  missing file_size: " << sep(no_size) << "\n";
    out << "  missing duration : " << sep(no_duration) << "\n";
    out << "  bpm ambiguous    : " << sep(ambiguous) << "\n";
    if (!collisions.empty()) {
        out << "  sample collisions:\n";
        for (std::size_t i = 0; i < collisions.size() && i < 6; ++i) {
            const auto& g = collisions[i];
            // The two lists are sorted separately when printed, so the first size need not belong
            // to the first location. Copies without a location or a size are left out, so a list
            // can be shorter than the count after the x.
            std::vector<std::int64_t> locs, sizes;
            for (const Track* t : g) {
                if (t->location_id()) locs.push_back(*t->location_id());
                if (t->file_size()) sizes.push_back(*t->file_size());
            }
            out << "      " << cut(g[0]->artist, 24) << " - " << cut(g[0]->title, 32) << "  x"
                << g.size() << "  locs=" << _list(locs) << " sizes=" << _list(sizes) << "\n";
        }
    }
    out << "\n--- per-drive track counts under default filter ---\n";
    for (const auto& [loc, n] : _most_first(per_drive)) {
        auto it = loc ? uris.find(*loc) : uris.end();
        out << "  loc " << ljust(_loc(loc), 3) << " " << rjust(sep(n), 8) << "   "
            << (it != uris.end() ? it->second : "(internal)") << "\n";
    }
}

// ---- locations ----

bool _has_column(core::Db& db, const std::string& table, const std::string& column) {
    for (const auto& c : db.table_columns(table))
        if (c == column) return true;
    return false;
}

// Prints nothing when there is no sync time to show: the column is absent, the location has no
// row, or the value is NULL.
void _location_sync(core::Db& db, std::int64_t id, std::ostream& out) {
    if (!_has_column(db, "location", "last_sync_time")) return;
    // A literal NULL stands in for a missing revision column, so the result has two columns either
    // way.
    const bool has_revision = _has_column(db, "location", "revision");
    auto st = db.prepare(std::string("SELECT last_sync_time, ") +
                         (has_revision ? "revision" : "NULL") + " FROM location WHERE id = ?");
    st.bind(1, id);
    if (!st.step() || st.is_null(0)) return;
    out << "  last sync    : " << local_time(st.opt_double(0), DATE_MINUTE) << "   revision "
        << (st.is_null(1) ? "?" : st.get_text(1)) << "\n";
}

// What the report counts of each location's audio assets, from one pass over the table for all
// of them: one look-up per row through the location index would cost more than the scan.
struct LocationSums {
    std::int64_t id = 0;
    std::int64_t assets = 0;
    // Both are empty when no asset of the location has a time_added, as MIN and MAX pass over
    // NULL.
    std::optional<double> first_added, last_added;
    std::int64_t no_size = 0, no_duration = 0, missing = 0;
};

// Locations without an audio asset do not appear, and so get no section in the report. Missing
// assets are counted here, unlike in _present_audio.
std::vector<LocationSums> _location_sums(core::Db& db) {
    // A comparison yields 0 or 1, so SUM counts the rows where it holds. SUM(is_missing != 0) is
    // NULL when every is_missing in the group is NULL, which value_or turns into 0.
    auto st = db.prepare(
        "SELECT location_id, COUNT(*), MIN(time_added), MAX(time_added), SUM(file_size IS NULL), "
        "SUM(length_sec IS NULL AND length_ms IS NULL), SUM(is_missing != 0) FROM asset "
        "NOT INDEXED WHERE type = 'audio' AND location_id IS NOT NULL GROUP BY location_id "
        "ORDER BY location_id");
    std::vector<LocationSums> out;
    // The fields are filled by position, so the columns of the SELECT and the members of
    // LocationSums must change together.
    while (st.step())
        out.push_back({st.get_int(0), st.get_int(1), st.opt_double(2), st.opt_double(3),
                       st.opt_int(4).value_or(0), st.opt_int(5).value_or(0),
                       st.opt_int(6).value_or(0)});
    return out;
}

void _location_range(const LocationSums& l, std::ostream& out) {
    if (l.first_added)
        out << "  added range  : " << local_time(l.first_added, DATE) << "  ..  "
            << local_time(l.last_added, DATE) << "\n";
}

// Reads at most 6000 rows in whatever order SQLite returns them, so for a larger location the
// folder counts are those of a sample and not totals.
void _location_paths(core::Db& db, std::int64_t id, std::ostream& out) {
    std::map<std::string, std::int64_t> folders;
    std::vector<std::string> samples;
    auto st = db.prepare(
        "SELECT portable_id FROM asset WHERE type = 'audio' AND location_id = ? LIMIT 6000");
    st.bind(1, id);
    while (st.step()) {
        std::string p = st.get_text(0);
        std::replace(p.begin(), p.end(), '\\', '/');
        if (samples.size() < 3) samples.push_back(p);
        // For "/Music/House/a.mp3" the start is 1, the next slash is at 6, and the folder is the
        // five characters "Music".
        std::size_t start = p.find_first_not_of('/');
        // A path that is empty or all slashes gives an empty folder name; without this the substr
        // below would throw.
        if (start == std::string::npos) start = p.size();
        // With no further slash, find returns npos and substr takes all that is left, so a file at
        // the top level counts under its own name.
        std::string first = p.substr(start, p.find('/', start) - start);
        ++folders[cut(first, 44)];
    }
    out << "  top-level folders in portable_id:\n";
    auto common = _most_first(folders);
    for (std::size_t i = 0; i < common.size() && i < 8; ++i)
        out << "      " << ljust(common[i].first, 46) << " " << rjust(sep(common[i].second), 6)
            << "\n";
    out << "  sample paths:\n";
    for (const auto& s : samples) out << "      " << cut(s, 78) << "\n";
}

void _location_crates(core::Db& db, std::int64_t id, std::ostream& out) {
    if (!db.has_table("location_container") || !db.has_table("container")) return;
    auto st = db.prepare(
        "SELECT c.name FROM location_container lc JOIN container c ON c.id = lc.container_id "
        "WHERE lc.location_id = ? ORDER BY lc.id LIMIT 8");
    st.bind(1, id);
    // Holds the heading back until a row arrives, so a location without crates prints nothing.
    bool any = false;
    while (st.step()) {
        if (!any) out << "  crates:\n";
        any = true;
        out << "      " << cut(st.get_text(0), 56) << "\n";
    }
}

// The three counts can overlap, since one asset may lack both values and be missing as well, so
// they are not parts of a total.
void _location_gaps(const LocationSums& l, std::ostream& out) {
    out << "  no file_size : " << sep(l.no_size) << "    no duration: " << sep(l.no_duration)
        << "    is_missing: " << sep(l.missing) << "\n";
}

// The track_ids of every raw track (no merging, streaming included) per location, each list
// sorted and distinct, so that overlaps are counted by walking two lists side by side.
using IdsByLocation = std::map<std::int64_t, std::vector<library::IdentityDigest>>;

// Merging would fold copies on different drives into one track and so hide the overlap that is to
// be counted.
TrackQuery _raw_with_streaming() {
    TrackQuery q;
    q.dedupe = false;
    q.include_streaming = true;
    return q;
}

IdsByLocation _ids_by_location(const Tracks& tracks) {
    IdsByLocation ids;
    for (const auto& t : tracks)
        if (t->location_id()) ids[*t->location_id()].push_back(library::identities_of(*t).track_id);
    for (auto& [loc, v] : ids) {
        // unique drops equal neighbours, so the sort has to come first.
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
    }
    return ids;
}

// Needs both lists sorted and distinct. The smaller front is passed over and equal fronts count
// once: {1, 3, 5} and {3, 5, 9} give 2. The walk can stop when either list ends, as nothing
// further can match.
std::int64_t _shared(const std::vector<library::IdentityDigest>& a,
                     const std::vector<library::IdentityDigest>& b) {
    std::int64_t n = 0;
    for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end();) {
        if (*i < *j) {
            ++i;
        } else if (*j < *i) {
            ++j;
        } else {
            ++n, ++i, ++j;
        }
    }
    return n;
}

void _overlap(const Tracks& tracks, std::ostream& out) {
    const IdsByLocation ids = _ids_by_location(tracks);
    out << RULE << "\nOVERLAP BETWEEN LOCATIONS (shared track_ids)\n\n";
    out << "      ";
    for (const auto& [loc, _] : ids) out << rjust(std::to_string(loc), 9);
    out << "\n";
    for (const auto& [a, sa] : ids) {
        out << "  " << ljust(std::to_string(a), 4);
        // The diagonal holds the location's own number of distinct tracks. The table is symmetric,
        // so each pair of locations is worked out twice.
        for (const auto& [b, sb] : ids)
            out << rjust(sep(a == b ? static_cast<std::int64_t>(sa.size()) : _shared(sa, sb)), 9);
        out << "\n";
    }
    out << "\n";
    // Every (identity, location) pair by identity: a run of one is found nowhere else.
    std::vector<std::pair<library::IdentityDigest, std::int64_t>> all;
    for (const auto& [loc, v] : ids)
        for (const auto& d : v) all.emplace_back(d, loc);
    std::sort(all.begin(), all.end());
    std::map<std::int64_t, std::int64_t> alone;
    std::int64_t unique = 0;
    // A location lists an identity once, so the length of a run is the number of locations that
    // have it. (A, 1), (A, 2), (B, 2) gives two runs: unique is 2, and location 2 has 1 track
    // found nowhere else.
    for (std::size_t i = 0; i < all.size();) {
        std::size_t j = i + 1;
        while (j < all.size() && all[j].first == all[i].first) ++j;
        ++unique;
        if (j - i == 1) ++alone[all[i].second];
        i = j;
    }
    // alone[a] adds a zero for a location whose tracks are all shared.
    for (const auto& [a, sa] : ids)
        out << "  loc " << a << ": " << sep(static_cast<std::int64_t>(sa.size())) << " tracks, "
            << sep(alone[a]) << " found nowhere else\n";
    out << "\n  union across all locations: " << sep(unique) << " unique tracks\n";
}

// Throws NotFound before anything is written, so a failed search leaves `out` untouched. The
// caller receives the library and must keep it for the sections that query it.
SeratoLibrary _open_found(const std::optional<std::string>& path, const char* title,
                          std::ostream& out) {
    const auto found = master_db_path(path);
    if (!found) throw NotFound(NOT_FOUND_MESSAGE);
    out << title << "\n";
    out << "master.sqlite : " << *found << "\n";
    auto lib = SeratoLibrary::open(*found);
    if (!lib.locations().empty())
        out << "locations     : " << describe_locations(lib.locations()) << "\n";
    out << "\n";
    return lib;
}

}  // namespace

int breakdown(const std::optional<std::string>& path, std::ostream& out) {
    auto lib = _open_found(path, "tavelo -- asset breakdown", out);
    auto tracks = report_tracks::read_aside(lib, TrackQuery{});
    const auto uris = _uris(lib);
    const auto present = _present_audio(lib.db());
    _by_type(lib.db(), out);
    _by_location(present, uris, out);
    _by_band(present, out);
    _band_by_location(present, out);
    _spaces(lib, present, out);
    _short_artists(present, out);
    _default_filter(tracks.get(), uris, out);
    return 0;
}

int locations_report(const std::optional<std::string>& path, std::ostream& out) {
    auto lib = _open_found(path, "tavelo -- location identification", out);
    // The overlap table at the end needs this query; the sections per location read the asset
    // table directly.
    auto tracks = report_tracks::read_aside(lib, _raw_with_streaming());
    const auto uris = _uris(lib);
    for (const LocationSums& l : _location_sums(lib.db())) {
        auto uri = uris.find(l.id);
        out << RULE << "\nLOCATION " << l.id << "   " << sep(l.assets) << " audio assets\n";
        out << "  database_uri : "
            << (uri != uris.end() ? uri->second : "(none - drive not resolved)") << "\n";
        _location_sync(lib.db(), l.id, out);
        _location_range(l, out);
        _location_paths(lib.db(), l.id, out);
        _location_crates(lib.db(), l.id, out);
        _location_gaps(l, out);
        out << "\n";
    }
    _overlap(tracks.get(), out);
    return 0;
}

}  // namespace tavelo::serato
