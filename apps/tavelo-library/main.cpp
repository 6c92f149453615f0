// tavelo-library [--kind KIND] [--path PATH] [--seed N] [--store PATH] [WORDS...]: builds a
// library and prints what was read, then the suggestion engine's section (suggestions for the
// track the words find). --seed makes the suggestions repeatable; --store scores with a learning
// store (that file) mined from the library's own play history. Exit status 0 on success, 1 when
// the library cannot be read, 2 for bad arguments or a kind this command does not read yet.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "library/kind.h"
#include "library/userdirs.h"
#include "sources/serato/engine_bridge.h"
#include "sources/serato/library_report.h"
#include "suggest/engine_report.h"

namespace {

int usage() {
    std::cerr << "usage: tavelo-library [--kind KIND] [--path PATH] [--seed N] [--store PATH] "
                 "[WORDS...]\n";
    return 2;
}

std::optional<std::uint64_t> parse_seed(const std::string& s) {
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(s);
}

// Crates list Serato asset ids; a merged track stands for the ids of all its copies.
std::vector<tavelo::library::TrackKey> serato_merged_ids(const tavelo::library::EngineTrack& t) {
    std::vector<tavelo::library::TrackKey> ids;
    for (auto id : static_cast<const tavelo::serato::Track&>(t).merged_asset_ids) ids.emplace_back(id);
    return ids;
}

}  // namespace

namespace tavelo::sources {
const library::KindDescriptor& djay_kind();
}

namespace {

// A kind read through its descriptor: build, report, then the engine section.
int run_kind(const tavelo::library::KindDescriptor& kind, const std::optional<std::string>& path,
             const std::vector<std::string>& words, std::optional<std::uint64_t> seed,
             const std::optional<std::string>& store_path) {
    using namespace tavelo;
    library::KindContext ctx{.path = path, .home = library::home_folder()};
    const std::string resolved = kind.resolve_path(ctx);
    const double t0 = core::system_clock().monotonic();
    auto lib = kind.build(ctx, resolved);
    const double seconds = core::system_clock().monotonic() - t0;
    std::cout << kind.report(ctx, resolved, *lib, seconds);
    std::optional<learn::Store> store;
    if (store_path) {
        store.emplace(*store_path, kind.name);
        suggest::refresh_from_library(*store, *lib);
    }
    suggest::Engine engine(*lib, seed, store ? &*store : nullptr, core::system_clock(),
                           kind.merged_ids);
    std::cout << suggest::engine_report(engine, *lib, words);
    std::cout.flush();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string kind = "serato";
    std::optional<std::string> path;
    std::vector<std::string> words;  // search words: the seed of the engine section
    std::optional<std::uint64_t> seed;
    std::optional<std::string> store_path;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--kind" && i + 1 < argc) kind = argv[++i];
        else if (a == "--path" && i + 1 < argc) path = argv[++i];
        else if (a == "--seed" && i + 1 < argc) {
            if (!(seed = parse_seed(argv[++i]))) return usage();
        } else if (a == "--store" && i + 1 < argc) store_path = argv[++i];
        else if (a.rfind("--", 0) == 0) return usage();
        else words.push_back(a);
    }
    if (kind == "djay") {
        try {
            return run_kind(tavelo::sources::djay_kind(), path, words, seed, store_path);
        } catch (const std::exception& e) {
            std::cout.flush();
            std::cerr << e.what() << "\n";
            return 1;
        }
    }
    if (kind != "serato") {
        std::cerr << "library kind '" << kind << "' is not supported yet\n";
        return 2;
    }
    try {
        auto lib = tavelo::serato::build(path);
        std::cout << tavelo::serato::library_report(lib);
        // ---- engine section ----
        std::optional<tavelo::learn::Store> store;
        if (store_path) {
            store.emplace(*store_path, "serato");
            tavelo::suggest::refresh_from_library(*store, lib);
        }
        tavelo::suggest::Engine engine(lib, seed, store ? &*store : nullptr,
                                       tavelo::core::system_clock(), serato_merged_ids);
        std::cout << tavelo::suggest::engine_report(engine, lib, words);
        std::cout.flush();
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
