// The one place that knows what an empty operation of a descriptor means.
#include "library/kind.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>

namespace tavelo::library {

// Calls the operations a kind's descriptor holds as function fields, and puts a fixed default in
// place of a field left empty, so callers need no test of their own. Most wrappers follow one
// pattern: use the field when it is set, else return a neutral value. The adoption and watcher
// wrappers first fetch their optional row through _adoption_of or watcher_of, which throw when the
// kind has none. The file helpers serve the kinds' own claims functions. Nothing is stored here,
// so what an operation throws passes straight to the caller.
bool probe(const KindDescriptor& k, const KindContext& ctx) { return k.probe && k.probe(ctx); }

bool claims(const KindDescriptor& k, const std::filesystem::path& path) {
    return k.claims && k.claims(path);
}

// An empty text falls back to library_file, which may be empty too, so the result can still be an
// empty string.
std::string claims_text(const KindDescriptor& k) {
    return k.claims_text.empty() ? k.library_file : k.claims_text;
}

std::string file_head(const std::filesystem::path& path, std::size_t bytes) {
    std::ifstream in(path, std::ios::binary);
    std::string out(bytes, '\0');
    // A file shorter than `bytes` sets the stream's fail state, yet gcount still tells how much
    // arrived. Asking for 16 bytes of a 5-byte file leaves 5 characters, and a file that did not
    // open leaves none.
    in.read(out.data(), static_cast<std::streamsize>(bytes));
    out.resize(in ? bytes : static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return out;
}

bool file_named(const std::filesystem::path& path, std::string_view name) {
    std::error_code ec;
    // The error_code overload turns a failed lookup, such as a missing path, into false instead of
    // an exception.
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    const std::string file = path.filename().string();
    // The overload with both end iterators also compares lengths, so a name that is only a prefix
    // does not match. The casts are needed because tolower is undefined for negative char values.
    return std::equal(file.begin(), file.end(), name.begin(), name.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    });
}

bool is_sqlite_file(const std::filesystem::path& path) {
    // The header's closing NUL takes part in the comparison. A file under 16 bytes gives a shorter
    // string and so cannot match.
    return file_head(path, SQLITE_HEADER.size()) == SQLITE_HEADER;
}

std::string resolve_path(const KindDescriptor& k, const KindContext& ctx) {
    // The default hands back the chosen path without checking that it exists.
    return k.resolve_path ? k.resolve_path(ctx) : ctx.path.value_or(std::string());
}

std::vector<std::string> search_places(const KindDescriptor& k, const KindContext& ctx) {
    return k.search_places ? k.search_places(ctx) : std::vector<std::string>{};
}

std::string loading_line(const KindDescriptor& k, const KindContext& ctx, const std::string& path) {
    return k.loading_line_for ? k.loading_line_for(ctx, path) : k.loading_line;
}

std::unique_ptr<BridgedLibrary> build(const KindDescriptor& k, const KindContext& ctx,
                                      const std::string& path) {
    // An empty std::function would throw bad_function_call, whose text means nothing to a user, so
    // the missing reader is named here.
    if (!k.build) throw std::runtime_error("no reader for " + k.display_name + " libraries");
    return k.build(ctx, path);
}

double load_timeout_s(const KindDescriptor& k, const KindContext& ctx) {
    return k.load_timeout_s ? k.load_timeout_s(ctx) : 0.0;
}

std::optional<std::string> signature(const KindDescriptor& k, const KindContext& ctx,
                                     const std::string& path) {
    return k.signature ? k.signature(ctx, path) : std::nullopt;
}

std::vector<HistoryEntry> history(const KindDescriptor& k, const KindContext& ctx,
                                  const std::string& path) {
    return k.history ? k.history(ctx, path) : std::vector<HistoryEntry>{};
}

std::function<void(const EngineTrack&, const std::function<void(const TrackKey&)>&)> merged_ids_of(
    const KindDescriptor& k) {
    if (k.merged_ids) return k.merged_ids;
    return [](const EngineTrack&, const std::function<void(const TrackKey&)>&) {};
}

std::string report(const KindDescriptor& k, const KindContext& ctx, const std::string& path,
                   const BridgedLibrary& lib, double build_seconds) {
    // The line feed is added only to the default; a kind's own report must end its lines itself.
    return k.report ? k.report(ctx, path, lib, build_seconds) : lib.report() + "\n";
}

void close_all(const KindDescriptor& k) {
    if (k.close_all) k.close_all();
}

std::string setting_problem(const KindSetting& s, const std::string& value) {
    return s.check ? s.check(value) : std::string();
}

FileFilter file_filter(const KindDescriptor& k) {
    // With display_name "Serato" and library_file "master.sqlite" this gives "Serato library" and
    // "master.sqlite".
    return {k.display_name + " library", k.library_file.empty() ? "*" : k.library_file};
}

namespace {
const KindAdoption& _adoption_of(const KindDescriptor& k) {
    // A row without cache_path counts as no adoption at all, so callers can call that field
    // unchecked. The returned reference points into k and lives no longer than its row.
    if (!k.adoption || !k.adoption->cache_path)
        throw std::invalid_argument(k.name + " adopts no libraries");
    return *k.adoption;
}
}  // namespace

std::string adoption_cache_path(const KindDescriptor& k, const KindContext& ctx) {
    return _adoption_of(k).cache_path(ctx);
}

bool adopts_sticks(const KindDescriptor& k) { return k.adoption && k.adoption->save_sticks; }

void save_sticks(const KindDescriptor& k, const KindContext& ctx, const StickDatabases& sticks) {
    const auto& a = _adoption_of(k);
    if (!a.save_sticks) throw std::invalid_argument(k.name + " keeps no sticks");
    a.save_sticks(ctx, sticks);
}

const KindWatcher& watcher_of(const KindDescriptor& k) {
    if (!k.watcher) throw std::invalid_argument(k.name + " has no deck watcher");
    return *k.watcher;
}

std::unique_ptr<NowPlayingPoller> open_poller(const KindDescriptor& k, const KindContext& ctx,
                                              const std::string& path) {
    const auto& w = watcher_of(k);
    // This is a runtime_error, while a kind with no watcher row at all gives invalid_argument from
    // watcher_of.
    if (!w.open) throw std::runtime_error("no now-playing reader for " + k.display_name);
    return w.open(ctx, path);
}

std::optional<TrackKey> resolve_entry(const KindDescriptor& k, const TrackLookup& lookup,
                                      const PlayEntry& e) {
    const auto& w = watcher_of(k);
    // An absent result from the kind's own resolver is final; by_history is not tried after it.
    return w.resolve ? w.resolve(lookup, e) : lookup.by_history(e);
}

TrackPtr live_lookup(const KindDescriptor& k, const KindContext& ctx, const std::string& path,
                     const PlayEntry& e) {
    const auto& w = watcher_of(k);
    return w.live_lookup ? w.live_lookup(ctx, path, e) : nullptr;
}

std::string deck_of(const KindDescriptor& k, const PlayEntry& e) {
    const auto& w = watcher_of(k);
    return w.deck ? w.deck(e) : std::string();
}

std::string watcher_line(const KindDescriptor& k, const PlayEntry& e) {
    const auto& w = watcher_of(k);
    return w.log ? w.log(e) : "  " + k.name + ": " + e.display();
}

double settle_s(const KindDescriptor& k, const KindContext& ctx) {
    const auto& w = watcher_of(k);
    return w.settle_s ? w.settle_s(ctx) : 0.0;
}

}  // namespace tavelo::library
