/*
 * Builds the list of places where a user folder may be, starting from the home folder. The rule
 * takes the platform and the environment as arguments, so Windows paths can be worked out on any
 * system; user_folder feeds it the real ones.
 */
#include "library/userdirs.h"

#include <cstdlib>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace tavelo::library {
namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

std::optional<std::string> _getenv(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string _join(const std::string& base, std::string_view name, bool windows) {
    std::string out = base;
    const char sep = windows ? '\\' : '/';
    // A base that already ends in a separator gets no second one: "/" and "Music" give "/Music". A
    // backslash counts only on Windows, being an ordinary file name character elsewhere.
    if (!out.empty() && out.back() != '/' && !(windows && out.back() == '\\')) out.push_back(sep);
    out.append(name);
    return out;
}

// Windows path equality: case-insensitive, either slash, trailing separators ignored.
std::string _windows_key(const std::string& p) {
    std::string k;
    k.reserve(p.size());
    for (char c : p) {
        if (c == '/') c = '\\';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // Runs of separators shrink to one, so "D:/Music//" and "d:\music" get the same key. The
        // key is for comparison only; the listed path keeps its own spelling.
        if (c == '\\' && !k.empty() && k.back() == '\\') continue;
        k.push_back(c);
    }
    while (k.size() > 1 && k.back() == '\\') k.pop_back();
    return k;
}

}  // namespace

std::filesystem::path home_folder() {
    if (auto h = _getenv(kWindows ? "USERPROFILE" : "HOME"); h && !h->empty()) return *h;
#ifndef _WIN32
    // Reached when HOME is unset or empty, as it can be for a service.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
#endif
    return {};
}

std::vector<std::string> user_folder_candidates(std::string_view name, const std::string& home,
                                                bool windows, const EnvLookup& env) {
    std::vector<std::string> out{_join(home, name, windows)};
    if (!windows) return out;
    for (const char* var : {"OneDrive", "OneDriveConsumer", "OneDriveCommercial"}) {
        auto base = env(var);
        if (!base || base->empty()) continue;
        std::string p = _join(*base, name, true);
        bool listed = false;
        // Compares with the home entry too. Two variables that name the same folder give one
        // candidate, at the place of the first.
        for (const auto& q : out) listed = listed || _windows_key(q) == _windows_key(p);
        if (!listed) out.push_back(std::move(p));
    }
    return out;
}

std::vector<std::filesystem::path> user_folder(std::string_view name) {
    std::vector<std::filesystem::path> out;
    for (auto& p : user_folder_candidates(name, home_folder().string(), kWindows, _getenv))
        out.emplace_back(std::move(p));
    return out;
}

}  // namespace tavelo::library
