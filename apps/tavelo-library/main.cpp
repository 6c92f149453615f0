// tavelo-library [--kind KIND] [--path PATH] [--seed N] [--store PATH] [--SETTING VALUE...]
// [WORDS...]: builds a library and prints what was read, then the suggestion engine's section (suggestions for the
// track the words find). --seed makes the suggestions repeatable; --store scores with a learning
// store (that file) mined from the library's own play history. Exit status 0 on success, 1 when
// the library cannot be read, 2 for bad arguments or a kind this build does not read. The kinds
// come from the kind registry: each builds its library and writes its own report. A setting the
// chosen kind declares is given as its name in lower case with dashes (--rekordbox-key KEY).
#include <chrono>
#include <cctype>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "library/userdirs.h"
#include "sources/kinds.h"
#include "suggest/engine_report.h"

namespace {

int usage() {
    std::cerr << "usage: tavelo-library [--kind KIND] [--path PATH] [--seed N] [--store PATH] "
                 "[--SETTING VALUE...] [WORDS...]\n";
    return 2;
}

// "--rekordbox-key" -> "REKORDBOX_KEY".
std::string setting_name(const std::string& flag) {
    std::string out;
    for (char c : flag.substr(2)) out += c == '-' ? '_' : char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::optional<std::uint64_t> parse_seed(const std::string& s) {
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(s);
}

}  // namespace

int main(int argc, char** argv) {
    std::string kind = tavelo::sources::all_kinds().front()->name;
    std::optional<std::string> path;
    std::vector<std::string> words;  // search words: the seed of the engine section
    std::optional<std::uint64_t> seed;
    std::optional<std::string> store_path;
    std::map<std::string, std::string> given;  // kind settings by name
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--kind" && i + 1 < argc) kind = argv[++i];
        else if (a == "--path" && i + 1 < argc) path = argv[++i];
        else if (a == "--seed" && i + 1 < argc) {
            if (!(seed = parse_seed(argv[++i]))) return usage();
        } else if (a == "--store" && i + 1 < argc) store_path = argv[++i];
        else if (a.rfind("--", 0) == 0 && a.size() > 2 && i + 1 < argc) given[setting_name(a)] = argv[++i];
        else if (a.rfind("--", 0) == 0) return usage();
        else words.push_back(a);
    }
    const tavelo::library::KindDescriptor* k = tavelo::sources::find_kind(kind);
    if (!k) {
        std::cerr << "unknown library kind '" << kind << "' (this build reads: "
                  << tavelo::sources::kind_names() << ")\n";
        return 2;
    }
    for (const auto& [name, value] : given) {
        const tavelo::library::KindSetting* s = nullptr;
        for (const auto& d : k->settings)
            if (d.name == name) s = &d;
        if (!s) return usage();
        if (s->check)
            if (std::string why = s->check(value); !why.empty()) {
                std::cerr << why << ", got '" << value << "'\n";
                return 2;
            }
    }
    try {
        tavelo::library::KindContext ctx;
        ctx.path = path;
        ctx.home = tavelo::library::home_folder();
        // Kinds keep their caches in the program's data folder, as the service does.
        if (!ctx.home.empty()) ctx.data_folder = ctx.home / ".tavelo";
        ctx.setting = [k, &given](std::string_view name) {
            if (auto it = given.find(std::string(name)); it != given.end()) return it->second;
            for (const auto& s : k->settings)
                if (s.name == name) return s.default_value;
            return std::string();
        };
        // The bridge's own defaults and messages: the chosen path as given, else the usual place.
        const std::string resolved = path.value_or("");
        const auto started = std::chrono::steady_clock::now();
        auto lib = k->build(ctx, resolved);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        if (k->report) std::cout << k->report(ctx, resolved, *lib, took.count());
        // ---- engine section ----
        std::optional<tavelo::learn::Store> store;
        if (store_path) {
            store.emplace(*store_path, k->name);
            tavelo::suggest::refresh_from_library(*store, *lib);
        }
        tavelo::suggest::Engine engine(*lib, seed, store ? &*store : nullptr,
                                       tavelo::core::system_clock(), k->merged_ids);
        std::cout << tavelo::suggest::engine_report(engine, *lib, words);
        std::cout.flush();
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
