// tavelo-library [--kind KIND] [--path PATH] [--seed N] [--store PATH] [WORDS...]: builds a
// library and prints what was read, then the suggestion engine's section (suggestions for the
// track the words find). --seed makes the suggestions repeatable; --store scores with a learning
// store (that file) mined from the library's own play history. Exit status 0 on success, 1 when
// the library cannot be read, 2 for bad arguments or a kind this build does not read. The kinds
// come from the kind registry: each builds its library and writes its own report. A setting the
// chosen kind declares is given as its name in lower case with dashes (--rekordbox-key KEY).
#include <cctype>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/program_help.h"
#include "library/now_playing.h"
#include "library/userdirs.h"
#include "sources/kinds.h"
#include "suggest/engine_report.h"

namespace {
namespace core = tavelo::core;
namespace fs = std::filesystem;

const char* const PROGRAM = "tavelo-library";

// What main leaves standing at exit (see there); reachable, so a leak checker says nothing.
struct Kept {
    std::unique_ptr<tavelo::library::BridgedLibrary> lib;
    std::unique_ptr<tavelo::suggest::Engine> engine;
};
Kept& kept_to_exit = *new Kept;

// "REKORDBOX_KEY" -> "--rekordbox-key", and back.
std::string flag_of(const std::string& name) {
    std::string out = "--";
    for (char c : name) out += c == '_' ? '-' : char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}
std::string setting_name(const std::string& flag) {
    std::string out;
    for (char c : flag.substr(2))
        out += c == '-' ? '_' : char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

core::ProgramHelp _help() {
    core::ProgramHelp h{
        .name = PROGRAM,
        .summary =
            "Reads a DJ library and prints what Tavelo sees in it: a summary, the crates "
            "by category, the trusted crates, play counts and the suggestion engine's view; "
            "with search WORDS, the five suggestions for the first track they find. It "
            "only reads the library.",
        .usage = {"[--kind KIND] [--path PATH] [--seed N] [--store PATH] [--SETTING VALUE...] "
                  "[WORDS...]"},
        .options = {{"--kind KIND", "the kind of library: " + tavelo::sources::kind_names() +
                                        " (default: the kind whose library --path names, else " +
                                        tavelo::sources::all_kinds().front()->name + ")"},
                    {"--path PATH",
                     "the library to read (default: where the application keeps it)"},
                    {"--seed N", "makes the suggestions repeatable (default: they vary)"},
                    {"--store PATH",
                     "scores with a learning store in that file, mined from the "
                     "library's own play history (default: none)"},
                    {"WORDS", "search words naming the track to suggest for"}},
    };
    // The kinds' own settings, by name.
    for (const auto* k : tavelo::sources::all_kinds())
        for (const auto& s : k->settings) {
            std::string text = s.help + " (" + k->name + ")";
            if (!s.secret && !s.default_value.empty()) text += " (default " + s.default_value + ")";
            h.options.push_back({flag_of(s.name) + " VALUE", text});
        }
    h.notes.push_back("Where it looks for each library on this system when no --path is given:");
    const tavelo::library::KindContext ctx{.home = tavelo::library::home_folder()};
    for (const auto* k : tavelo::sources::all_kinds())
        for (const auto& place : tavelo::library::search_places(*k, ctx))
            h.notes.push_back("  " + k->name + ": " + place);
    h.notes.push_back(
        "Exit status: 0 success, 1 when the library cannot be read, 2 for a mistake "
        "in the arguments.");
    return h;
}

// What to type when the library is not where the kind looked.
std::string _not_found_hint() {
    return "Name the library file with --path FILE, or another DJ application with --kind KIND "
           "(" +
           tavelo::sources::kind_names() + ").";
}

std::optional<std::uint64_t> parse_seed(const std::string& s) {
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(s);
}

// A library path that is not there (in the kind's own words, which name the path), or a folder
// where the kind reads a file.
std::optional<std::string> _path_problem(const tavelo::library::KindDescriptor& k,
                                         const tavelo::library::KindContext& ctx) {
    const std::string& path = *ctx.path;
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        try {
            tavelo::library::resolve_path(k, ctx);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::nullopt;
    }
    if (fs::is_directory(path, ec) && !k.accepts_folder)
        return path + " is a folder; name the library file in it" +
               (k.library_file.empty() ? "" : " (" + k.library_file + ")");
    return std::nullopt;
}

// Where a learning store cannot be kept: its folder is missing or not writable, or it is a folder.
std::optional<std::string> _store_problem(const std::string& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return path + " is a folder; name the store's file";
    fs::path parent = fs::absolute(path, ec).parent_path();
    if (!fs::is_directory(parent, ec))
        return "no folder " + parent.string() + " for the store " + path;
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto code = core::answer_help_or_version(argc, argv, _help())) return *code;
    std::optional<std::string> kind_given;
    std::optional<std::string> path;
    std::vector<std::string> words;  // search words: the seed of the engine section
    std::optional<std::uint64_t> seed;
    std::optional<std::string> store_path;
    std::map<std::string, std::string> given;  // kind settings by name
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const bool takes_value = a == "--kind" || a == "--path" || a == "--seed" || a == "--store";
        if (takes_value && i + 1 >= argc) return core::usage_error(PROGRAM, a + " needs a value");
        if (a == "--kind")
            kind_given = argv[++i];
        else if (a == "--path")
            path = argv[++i];
        else if (a == "--seed") {
            if (!(seed = parse_seed(argv[++i])))
                return core::usage_error(PROGRAM, std::string("bad value for --seed: ") + argv[i] +
                                                      " (a whole number from 0)");
        } else if (a == "--store")
            store_path = argv[++i];
        else if (a.rfind("--", 0) == 0 && a.size() > 2 && i + 1 < argc)
            given[setting_name(a)] = argv[++i];
        else if (a.rfind("--", 0) == 0)
            return core::usage_error(PROGRAM, "unknown option " + a);
        else
            words.push_back(a);
    }
    // Without --kind a path says which application's library it is; no path: the first kind.
    std::string kind = kind_given.value_or(tavelo::sources::all_kinds().front()->name);
    std::error_code exists_ec;
    if (!kind_given && path && fs::exists(*path, exists_ec)) {
        const auto* claimed = tavelo::sources::claiming_kind(*path);
        if (!claimed) {
            std::cerr << PROGRAM << ": " << tavelo::sources::unclaimed_message(*path)
                      << " To read it anyway, name the kind: --kind KIND.\n";
            return core::EXIT_FAILED;
        }
        kind = claimed->name;
    }
    const tavelo::library::KindDescriptor* k = tavelo::sources::find_kind(kind);
    if (!k)
        return core::usage_error(PROGRAM,
                                 "unknown library kind '" + kind +
                                     "' (this build reads: " + tavelo::sources::kind_names() + ")");
    for (const auto& [name, value] : given) {
        const tavelo::library::KindSetting* setting = nullptr;
        for (const auto& d : k->settings)
            if (d.name == name) setting = &d;
        if (!setting) return core::usage_error(PROGRAM, "unknown option " + flag_of(name));
        if (std::string why = tavelo::library::setting_problem(*setting, value); !why.empty())
            return core::usage_error(PROGRAM, flag_of(name) + ": " + why + ", got '" + value + "'");
    }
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
    if (path)
        if (auto problem = _path_problem(*k, ctx)) {
            std::cerr << PROGRAM << ": " << *problem << "\n";
            std::error_code ec;
            if (!fs::exists(*path, ec)) std::cerr << _not_found_hint() << "\n";
            return core::EXIT_FAILED;
        }
    if (store_path)
        if (auto problem = _store_problem(*store_path)) {
            std::cerr << PROGRAM << ": " << *problem << "\n";
            return core::EXIT_FAILED;
        }
    try {
        // The bridge's own defaults and messages: the chosen path as given, else the usual place.
        const std::string resolved = path.value_or("");
        const auto started = std::chrono::steady_clock::now();
        auto lib = tavelo::library::build(*k, ctx, resolved);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        std::cout << tavelo::library::report(*k, ctx, resolved, *lib, took.count());
        // ---- engine section ----
        std::optional<tavelo::learn::Store> store;
        if (store_path) {
            try {
                store.emplace(*store_path, k->name);
                tavelo::suggest::refresh_from_library(*store, *lib);
            } catch (const std::exception& e) {
                throw std::runtime_error("the learning store " + *store_path +
                                         " can't be used: " + e.what());
            }
        }
        auto engine = std::make_unique<tavelo::suggest::Engine>(
            *lib, seed, store ? &*store : nullptr, tavelo::core::system_clock(),
            tavelo::library::merged_ids_of(*k));
        std::cout << tavelo::suggest::engine_report(*engine, *lib, words);
        std::cout.flush();
        // Freeing a large library track by track takes a good share of what reading it took,
        // and the process ends here: both are left for the system to take back at exit.
        kept_to_exit = {std::move(lib), std::move(engine)};
    } catch (const tavelo::library::NotFound& e) {
        std::cout.flush();
        std::cerr << PROGRAM << ": " << e.what() << "\n" << _not_found_hint() << "\n";
        return core::EXIT_FAILED;
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << PROGRAM << ": " << e.what() << "\n";
        return core::EXIT_FAILED;
    }
    return core::EXIT_OK;
}
