#include "server/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "core/atomic_file.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "library/userdirs.h"

namespace tavelo::server {
namespace fs = std::filesystem;

namespace {

constexpr unsigned CONFIG_MODE = 0600;  // may hold account keys
constexpr unsigned PLAN_MODE = 0644;

// Text nested past the depth any of our files has counts as malformed: a value that deep would
// overflow the stack when it is copied or written.
Json _parse(const std::string& text) {
    if (!core::json_depth_ok(text)) return Json(Json::value_t::discarded);
    return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// A missing, unreadable or malformed file gives absent.
std::optional<Json> _read_json(const fs::path& path) {
    std::optional<std::string> text = core::read_file(path);
    if (!text) return std::nullopt;
    Json value = _parse(*text);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// Every read-change-write of config.json in this process goes through this lock, so two writers
// never both read the old object and the second rename drops the first one's key.
std::mutex& _config_lock() {
    static std::mutex m;
    return m;
}

// "20261221-031500", UTC.
std::string _stamp_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

// A config.json that is there but is not a JSON object (a hand edit gone wrong) is renamed to
// "config.json.bad-<time>" before anything can overwrite it, and the console says where it went.
// Called with the config lock held. A file that cannot be read at all is left where it is.
void _set_aside_if_malformed(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return;  // only a file can hold a hand edit
    std::optional<std::string> text = core::read_file(path);
    if (!text) return;
    Json value = _parse(*text);
    if (!value.is_discarded() && value.is_object()) return;
    fs::path aside = path;
    aside += ".bad-" + _stamp_now();
    for (int n = 2; fs::exists(aside, ec); ++n) {
        aside = path;
        aside += ".bad-" + _stamp_now() + "-" + std::to_string(n);
    }
    fs::rename(path, aside, ec);
    if (ec) {
        // Readers come here on every status poll; the console hears it once per file.
        static std::set<std::string> told;
        if (!told.insert(path.string()).second)
            throw std::runtime_error(path.string() +
                                     " is not valid JSON and could not be set aside");
        core::log_line("  config.json is not valid JSON and could not be set aside (" +
                       ec.message() +
                       "); settings are not saved until it is fixed: " + path.string());
        throw std::runtime_error(path.string() + " is not valid JSON and could not be set aside");
    }
    core::log_line("  config.json was not valid JSON; kept it as " + aside.string() +
                   " and started from empty settings");
}

// Invalid UTF-8 in a value (a path from an odd file system) must not make the write fail.
std::string _dump(const Json& value, int indent) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

bool is_library_kind(std::string_view kind, const KindList& kinds) {
    return sources::find_kind(kind, kinds) != nullptr;
}

fs::path default_home() { return library::home_folder(); }

fs::path home_folder(const Settings& s) { return s.HOME.empty() ? default_home() : s.HOME; }

fs::path home_data_folder(const Settings& s) { return home_folder(s) / HOME_DATA_FOLDER; }

fs::path config_path(const Settings& s) {
    return s.CONFIG_PATH.empty() ? home_data_folder(s) / CONFIG_FILE : s.CONFIG_PATH;
}

fs::path active_plan_path(const Settings& s) {
    return s.ACTIVE_PLAN_PATH.empty() ? home_data_folder(s) / ACTIVE_PLAN_FILE : s.ACTIVE_PLAN_PATH;
}

library::KindContext kind_context(const Settings& s, std::optional<std::string> path,
                                  const KindList& kinds) {
    library::KindContext ctx;
    ctx.path = std::move(path);
    ctx.home = home_folder(s);
    ctx.data_folder = home_data_folder(s);
    // Copies, so the context may outlive the settings (a load left running on its own thread).
    ctx.setting = [given = s.KIND_SETTINGS, kinds](std::string_view name) -> std::string {
        if (auto it = given.find(std::string(name)); it != given.end()) return it->second;
        for (const auto* k : kinds)
            for (const auto& setting : k->settings)
                if (setting.name == name) return setting.default_value;
        return {};
    };
    return ctx;
}

Json load_config(const Settings& s) {
    const fs::path path = config_path(s);
    std::optional<Json> value = _read_json(path);
    if (value && value->is_object()) return *value;
    std::error_code ec;
    if (fs::exists(path, ec)) {
        std::lock_guard g(_config_lock());
        try {
            _set_aside_if_malformed(path);
        } catch (const std::exception&) {
            // Already said; the settings read as empty until the file is fixed.
        }
    }
    return Json::object();
}

namespace {

// What cached_config has read, by file. A save bumps the generation after it wrote, so a read
// that began before the save never caches the old text.
struct ConfigCache {
    std::mutex lock;
    std::uint64_t generation = 0;
    std::map<std::string, std::shared_ptr<const Json>> by_path;
};

ConfigCache& _config_cache() {
    static ConfigCache cache;
    return cache;
}

void _forget_cached(const fs::path& path) {
    auto& cache = _config_cache();
    std::lock_guard g(cache.lock);
    ++cache.generation;
    cache.by_path.erase(path.string());
}

}  // namespace

std::shared_ptr<const Json> cached_config(const Settings& s) {
    const fs::path path = config_path(s);
    auto& cache = _config_cache();
    std::uint64_t generation = 0;
    {
        std::lock_guard g(cache.lock);
        if (auto it = cache.by_path.find(path.string()); it != cache.by_path.end())
            return it->second;
        generation = cache.generation;
    }
    auto value = std::make_shared<const Json>(load_config(s));
    std::lock_guard g(cache.lock);
    if (cache.generation == generation) cache.by_path[path.string()] = value;
    return value;
}

void save_config(const Settings& s, const Json& config) {
    const fs::path path = config_path(s);
    try {
        core::write_file_atomic(path, _dump(config, 2) + "\n", CONFIG_MODE);
    } catch (const std::exception& e) {
        _forget_cached(path);
        core::log_line(std::string("  (couldn't save config: ") + e.what() + ")");
        throw SaveError(std::string("couldn't save the settings: ") + e.what());
    }
    _forget_cached(path);
}

void update_config(const Settings& s, const std::function<void(Json&)>& change) {
    std::lock_guard g(_config_lock());
    const fs::path path = config_path(s);
    std::error_code ec;
    if (fs::exists(path, ec)) {
        try {
            _set_aside_if_malformed(path);
        } catch (const std::exception& e) {
            throw SaveError(std::string("couldn't save the settings: ") + e.what());
        }
    }
    std::optional<Json> value = _read_json(path);
    Json config = value && value->is_object() ? *value : Json::object();
    change(config);
    save_config(s, config);
}

namespace {

// "<name>.tmp.<pid>.<n>" -> pid, or 0 when `file` is not such a sibling of `name`.
long _temp_owner(const std::string& file, const std::string& name) {
    const std::string prefix = name + ".tmp.";
    if (!file.starts_with(prefix)) return 0;
    const std::string_view rest = std::string_view(file).substr(prefix.size());
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return 0;
    long pid = 0;
    auto [end, err] = std::from_chars(rest.data(), rest.data() + dot, pid);
    if (err != std::errc() || end != rest.data() + dot || pid <= 0) return 0;
    for (char c : rest.substr(dot + 1))
        if (c < '0' || c > '9') return 0;
    return pid;
}

bool _process_alive(long pid) {
    struct stat sb {};
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &sb) == 0;
}

}  // namespace

int remove_stale_temp_files(const Settings& s) {
    int removed = 0;
    for (const fs::path& target : {config_path(s), active_plan_path(s)}) {
        std::error_code ec;
        const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
        fs::directory_iterator it(folder, ec);
        if (ec) continue;
        const std::string name = target.filename().string();
        for (const auto& entry : it) {
            const std::string file = entry.path().filename().string();
            const long pid = _temp_owner(file, name);
            // A live process may be between writing its file and renaming it.
            if (pid == 0 || _process_alive(pid)) continue;
            std::error_code rm;
            if (fs::remove(entry.path(), rm)) ++removed;
        }
    }
    if (removed > 0)
        core::log_line("  removed " + std::to_string(removed) +
                       " unfinished settings file(s) left by a process that was stopped");
    return removed;
}

std::optional<Json> load_active_plan(const Settings& s) {
    std::optional<Json> value = _read_json(active_plan_path(s));
    if (!value || !value->is_object()) return std::nullopt;
    auto tracks = value->find("tracks");
    if (tracks == value->end() || !tracks->is_array()) return std::nullopt;
    return value;
}

void save_active_plan(const Settings& s, const std::optional<Json>& plan) {
    fs::path path = active_plan_path(s);
    try {
        if (!plan) {
            std::error_code ec;
            fs::remove(path, ec);  // a missing file is fine
            if (ec)
                throw std::runtime_error("could not delete " + path.string() + ": " + ec.message());
            return;
        }
        core::write_file_atomic(path, _dump(*plan, -1) + "\n", PLAN_MODE);
    } catch (const std::exception& e) {
        core::log_line(std::string("  (couldn't save the plan: ") + e.what() + ")");
    }
}

std::string system_host_name() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

namespace {
std::string _as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : _dump(v, -1); }
}  // namespace

std::string machine_id(const Settings& s, const HostNameFn& host_name) {
    if (!s.HOST_MACHINE_ID.empty()) return s.HOST_MACHINE_ID;
    Json config = load_config(s);
    if (auto it = config.find("machine_id"); it != config.end() && !it->is_null()) {
        std::string saved = _as_text(*it);
        if (!saved.empty()) return saved;
    }
    std::string name = host_name();
    if (name.empty()) return name;  // nothing worth pinning
    // Read again just before writing, so keys written meanwhile by other threads survive.
    try {
        update_config(s, [&](Json& c) { c["machine_id"] = name; });
    } catch (const SaveError&) {
        return name;  // said already; the id is only not pinned
    }
    core::log_line("  Tavelo Cloud will know this computer as '" + name +
                   "' (saved, so renaming the computer later does not change it)");
    return name;
}

std::string cached_machine_id(const Settings& s) {
    if (!s.HOST_MACHINE_ID.empty()) return s.HOST_MACHINE_ID;
    const auto config = cached_config(s);
    if (auto it = config->find("machine_id"); it != config->end() && !it->is_null()) {
        std::string saved = _as_text(*it);
        if (!saved.empty()) return saved;
    }
    // Pinned (and announced) only once there is an account for the id to name this computer to.
    if (!host_link_configured(s)) return std::string();
    return machine_id(s);
}

std::optional<std::string> saved_library_path(const Settings& s, std::string_view kind) {
    Json config = load_config(s);
    auto paths = config.find("library_paths");
    if (paths == config.end() || !paths->is_object()) return std::nullopt;
    auto it = paths->find(std::string(kind));
    if (it == paths->end() || it->is_null()) return std::nullopt;
    std::string text = _as_text(*it);
    if (text.empty()) return std::nullopt;
    return text;
}

namespace {

constexpr std::size_t LAN_KEY_BYTES = 32;

// A saved key is used as it is when it looks like one we made: long enough, URL-safe characters.
bool _usable_key(const Json& v) {
    if (!v.is_string()) return false;
    const auto& text = v.get_ref<const std::string&>();
    if (text.size() < 43) return false;
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

std::string _new_lan_key() {
    std::array<unsigned char, LAN_KEY_BYTES> bytes{};
    std::ifstream in("/dev/urandom", std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), bytes.size()))
        throw std::runtime_error("could not read random bytes for the LAN key");
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char b : bytes) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += ALPHABET[(acc >> bits) & 0x3F];
        }
    }
    if (bits > 0) out += ALPHABET[(acc << (6 - bits)) & 0x3F];
    return out;  // 32 bytes: 43 characters, no padding
}

}  // namespace

std::string lan_key(const Settings& s) {
    const Json config = load_config(s);
    if (auto it = config.find("lan_key"); it != config.end() && _usable_key(*it))
        return it->get<std::string>();
    std::string fresh = _new_lan_key();
    std::string key;
    // Read again inside the write, so a key saved meanwhile by another thread wins.
    try {
        update_config(s, [&](Json& c) {
            if (auto it = c.find("lan_key"); it != c.end() && _usable_key(*it)) {
                key = it->get<std::string>();
            } else {
                c["lan_key"] = fresh;
                key = fresh;
            }
        });
    } catch (const SaveError& e) {
        // The key still guards this run; phones need the new address after a restart.
        core::log_line(std::string("  (couldn't save the LAN key, it changes at the next start: ") +
                       e.what() + ")");
        key = fresh;
    }
    return key;
}

}  // namespace tavelo::server
