/*
 * Locates the databases and turns stored paths into ids and into local paths. discover() combines
 * home_folder() and database_files(), which in turn walks drive_roots(). For ids, local_id()
 * hashes the result of path_key(), which builds on drive_relative(). For opening files,
 * path_mapper() asks drive_of() where the database sits and re-roots stored paths there. No state
 * is kept between calls, so each call sees the drives mounted at that moment.
 */
#include "sources/virtualdj/virtualdj_paths.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "library/unicode_text.h"
#include "library/userdirs.h"

namespace fs = std::filesystem;

namespace tavelo::virtualdj {

namespace {

constexpr const char* APP_FOLDER = "VirtualDJ";
constexpr const char* SETTINGS_FILE = "settings.xml";
constexpr const char* DATABASE_FILE = "database.xml";

// The error_code overload keeps a missing or unreadable path from throwing; it counts as no file.
bool _is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool _is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool _letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The separator after the colon is required: "E:a.mp3" is relative to the drive's current folder
// and does not match.
bool _windows_absolute(std::string_view s) {
    return s.size() >= 3 && _letter(s[0]) && s[1] == ':' && (s[2] == '\\' || s[2] == '/');
}

std::string _slashes(std::string_view s) {
    std::string out(s);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// Changes only A to Z, whatever the locale, and leaves the bytes of multi-byte UTF-8 characters
// alone.
std::string _lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

Places default_places() {
    Places p;
    p.home = library::home_folder();
    p.mount_folders.emplace_back("/Volumes");
#if !defined(_WIN32) && !defined(__APPLE__)
    // Desktop Linux mounts removable drives per user.
    const char* user = std::getenv("USER");
    // An empty name would leave /media itself as the mount folder, and its per-user subfolders
    // would be taken for drives.
    if (user && *user) {
        p.mount_folders.push_back(fs::path("/media") / user);
        p.mount_folders.push_back(fs::path("/run/media") / user);
    }
#endif
    return p;
}

std::vector<fs::path> home_candidates(const Places& places) {
    std::vector<fs::path> out;
#if defined(__APPLE__)
    out.push_back(places.home / "Library" / "Application Support" / APP_FOLDER);
    out.push_back(places.home / "Documents" / APP_FOLDER);
#elif defined(_WIN32)
    const char* local = std::getenv("LOCALAPPDATA");
    out.push_back((local && *local ? fs::path(local) : places.home / "AppData" / "Local") /
                  APP_FOLDER);
    for (const auto& docs : library::user_folder("Documents")) out.push_back(docs / APP_FOLDER);
    // May repeat the first candidate, which changes nothing because home_folder() stops at the
    // first match.
    out.push_back(places.home / "AppData" / "Local" / APP_FOLDER);
#else
    out.push_back(places.home / APP_FOLDER);
    out.push_back(places.home / "Documents" / APP_FOLDER);
#endif
    return out;
}

std::optional<fs::path> home_folder(const Places& places) {
    // Joining onto an empty home would give candidates relative to the working directory.
    if (places.home.empty()) return std::nullopt;
    for (const auto& c : home_candidates(places))
        if (_is_file(c / SETTINGS_FILE) || _is_file(c / DATABASE_FILE)) return c;
    return std::nullopt;
}

std::vector<fs::path> drive_roots(const Places& places) {
    std::vector<fs::path> out;
#if defined(_WIN32)
    for (char d = 'A'; d <= 'Z'; ++d) {
        fs::path root(std::string{d, ':', '\\'});
        std::error_code ec;
        if (fs::exists(root, ec)) out.push_back(root);
    }
#else
    for (const auto& folder : places.mount_folders) {
        std::error_code ec;
        // A mount folder that does not exist sets ec, which ends the loop at once and moves on to
        // the next folder.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (_is_dir(it->path())) out.push_back(it->path());
    }
    // Directory order is unspecified; sorting keeps the order of the databases the same from run
    // to run.
    std::sort(out.begin(), out.end());
#endif
    return out;
}

std::vector<fs::path> database_files(const std::optional<fs::path>& home, const Places& places) {
    std::vector<fs::path> out;
    if (home && _is_file(*home / DATABASE_FILE)) out.push_back(*home / DATABASE_FILE);
    for (const auto& root : drive_roots(places)) {
        fs::path db = root / APP_FOLDER / DATABASE_FILE;
        if (!_is_file(db)) continue;
        bool repeat = false;
        bool failed = false;
        // Compares the files themselves, not their spelling, so one database reached through a
        // link or a second mount is listed once. A candidate that cannot be compared is left out.
        for (const auto& known : out) {
            std::error_code ec;
            repeat = fs::equivalent(db, known, ec);
            if (ec) failed = true;
            if (repeat || failed) break;
        }
        if (!repeat && !failed) out.push_back(db);
    }
    return out;
}

Discovery discover(const std::optional<std::string>& override, const Places& places) {
    if (!override) {
        auto home = home_folder(places);
        return {home, database_files(home, places)};
    }
    fs::path p(*override);
    // The home folder still comes from places, so the play history stays available when a single
    // database is chosen.
    if (_is_file(p)) return {home_folder(places), {p}};
    // The chosen folder is taken as home even when it holds no settings or database; the list may
    // then contain only drive databases.
    if (_is_dir(p)) return {p, database_files(p, places)};
    return {};
}

bool is_file_path(std::string_view stored) {
    if (stored.empty()) return false;
    return _windows_absolute(stored) || stored[0] == '/' ||
           (stored.size() >= 2 && stored[0] == '\\' && stored[1] == '\\');
}

std::optional<std::string> drive_relative(std::string_view stored) {
    // Dropping three characters removes the letter, colon and separator: "E:\Music\A.mp3" gives
    // "Music/A.mp3".
    if (_windows_absolute(stored)) return _slashes(stored.substr(3));
    if (stored.rfind("/Volumes/", 0) != 0) return std::nullopt;
    // "/Volumes/NAME/rest": the parts are "", "Volumes", "NAME", then the rest.
    std::string s = _slashes(stored);
    // Steps past three slashes. For "/Volumes/STICK/Music/a.mp3" cut becomes 1, 9 and then 15,
    // where "Music" starts. "/Volumes/STICK" has no third slash and gives no result.
    std::size_t cut = 0;
    for (int slash = 0; slash < 3; ++slash) {
        cut = s.find('/', cut);
        if (cut == std::string::npos) return std::nullopt;
        ++cut;
    }
    return s.substr(cut);
}

std::string path_key(std::string_view stored) {
    std::string s = drive_relative(stored).value_or(_slashes(stored));
    std::size_t b = s.find_first_not_of('/');
    // An empty path, or one made only of separators, has the empty key.
    if (b == std::string::npos) return {};
    std::size_t e = s.find_last_not_of('/');
    s = s.substr(b, e - b + 1);
    // Plain ASCII takes the short way; other text needs the library's Unicode lower-casing. A
    // change to either result would change the ids made from it.
    return library::detail::is_ascii(s) ? _lower_ascii(std::move(s)) : library::detail::to_lower(s);
}

// "E:\Music\A.mp3" and "/Volumes/STICK/Music/a.mp3" both hash the key "music/a.mp3" and so share
// an id.
std::string local_id(std::string_view stored) {
    const std::string key = path_key(stored);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("SHA-1 is not available from libcrypto");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(16);
    // Eight digest bytes, high half first, make the 16 digits.
    for (unsigned int i = 0; i < 8 && i < len; ++i) {
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 0xF];
    }
    return out;
}

std::optional<fs::path> drive_of(const fs::path& database, const Places& places) {
    // For /Volumes/STICK/VirtualDJ/database.xml the folder is VirtualDJ and the root is
    // /Volumes/STICK.
    fs::path folder = database.parent_path();
    if (_lower_ascii(folder.filename().string()) != "virtualdj") return std::nullopt;
    fs::path root = folder.parent_path();
    if (root.empty()) return std::nullopt;
    // Both sides are normalised so that spellings with "." or doubled separators still match; the
    // root is returned as it was given.
    const fs::path norm = root.lexically_normal();
    for (const auto& r : drive_roots(places))
        if (r.lexically_normal() == norm) return root;
#if defined(_WIN32)
    if (root == root.root_path()) return root;
#else
    // Judged by the path alone, so a root directly below a mount folder is accepted even if
    // drive_roots() did not list it.
    for (const auto& m : places.mount_folders)
        if (norm.parent_path() == m.lexically_normal()) return root;
#endif
    return std::nullopt;
}

PathMapper path_mapper(const fs::path& database, const Places& places) {
    auto drive = drive_of(database, places);
    if (!drive) return [](const std::string& stored) { return stored; };
    // The root is copied into the function, so the mapper can outlive this call and does not look
    // up the drives for each song.
    return [root = *drive](const std::string& stored) {
        if (!_windows_absolute(stored)) return stored;
        fs::path p = root;
        std::string_view rest(stored);
        rest.remove_prefix(3);
        std::size_t i = 0;
        // Adds the path piece by piece so that either separator works. With the root
        // /media/u/STICK, "E:\Music\a.mp3" becomes /media/u/STICK/Music/a.mp3. Empty pieces from
        // doubled separators are skipped, and the loop ends once i passes the end of the text.
        while (i <= rest.size()) {
            std::size_t j = rest.find_first_of("/\\", i);
            if (j == std::string_view::npos) j = rest.size();
            if (j > i) p /= std::string(rest.substr(i, j - i));
            i = j + 1;
        }
        return p.string();
    };
}

}  // namespace tavelo::virtualdj
