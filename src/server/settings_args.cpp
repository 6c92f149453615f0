// Settings from the command line and from the "settings" object of config.json. One table of
// options serves both, so a setting is added in one place.
#include <cctype>
#include <charconv>
#include <cmath>

#include "core/log.h"
#include "server/settings.h"

namespace tavelo::server {
namespace {

using Setter = void (*)(Settings&, const std::string&);

struct Option {
    std::string_view name;  // as the setting is spelled
    Setter set;
};

[[noreturn]] void _bad(const std::string& why) { throw SettingsError(why); }

int _port(const std::string& v) {
    int n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size() || n < 1 || n > 65535)
        _bad("expected a port number from 1 to 65535, got '" + v + "'");
    return n;
}

double _seconds(const std::string& v) {
    double d = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
    if (ec != std::errc() || p != v.data() + v.size() || !std::isfinite(d) || d < 0)
        _bad("expected a number of seconds, got '" + v + "'");
    return d;
}

std::string _kind_or_empty(const std::string& v) {
    if (!v.empty() && !is_library_kind(v))
        _bad("unknown library kind '" + v + "' (this build reads: " + sources::kind_names() + ")");
    return v;
}

std::string _device(const std::string& v) {
    if (v != "computer" && v != "tablet") _bad("expected computer or tablet, got '" + v + "'");
    return v;
}

const Option OPTIONS[] = {
    {"PORT", [](Settings& s, const std::string& v) { s.PORT = _port(v); }},
    {"HOST_URL", [](Settings& s, const std::string& v) { s.HOST_URL = v; }},
    {"HOST_SECRET", [](Settings& s, const std::string& v) { s.HOST_SECRET = v; }},
    {"REMOTE_URL", [](Settings& s, const std::string& v) { s.REMOTE_URL = v; }},
    {"REMOTE_SECRET", [](Settings& s, const std::string& v) { s.REMOTE_SECRET = v; }},
    {"DEVICE", [](Settings& s, const std::string& v) { s.DEVICE = _device(v); }},
    {"QUIT_LABEL", [](Settings& s, const std::string& v) { s.QUIT_LABEL = v; }},
    {"LIBRARY_KIND", [](Settings& s, const std::string& v) { s.LIBRARY_KIND = _kind_or_empty(v); }},
    {"HOST_MACHINE_ID", [](Settings& s, const std::string& v) { s.HOST_MACHINE_ID = v; }},
    {"KINDS_CACHE_S", [](Settings& s, const std::string& v) { s.KINDS_CACHE_S = _seconds(v); }},
    {"HOME", [](Settings& s, const std::string& v) { s.HOME = v; }},
    {"CONFIG_PATH", [](Settings& s, const std::string& v) { s.CONFIG_PATH = v; }},
    {"ACTIVE_PLAN_PATH", [](Settings& s, const std::string& v) { s.ACTIVE_PLAN_PATH = v; }},
    {"POLL_SECONDS", [](Settings& s, const std::string& v) { s.POLL_SECONDS = _seconds(v); }},
    {"WATCHER_RETRY_S", [](Settings& s, const std::string& v) { s.WATCHER_RETRY_S = _seconds(v); }},
    {"MANIFEST_URL", [](Settings& s, const std::string& v) { s.MANIFEST_URL = v; }},
    {"DOWNLOAD_PAGE_URL", [](Settings& s, const std::string& v) { s.DOWNLOAD_PAGE_URL = v; }},
    {"UPDATE_FIRST_WAIT_S",
     [](Settings& s, const std::string& v) { s.UPDATE_FIRST_WAIT_S = _seconds(v); }},
};

// "host-url", "host_url" and "HOST_URL" all name HOST_URL.
std::string _canonical(std::string_view name) {
    std::string out;
    for (char c : name) out += c == '-' ? '_' : char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// A setting of the service itself, or one that a library kind declares.
struct Found {
    const Option* own = nullptr;
    const library::KindSetting* kind = nullptr;
    explicit operator bool() const { return own || kind; }
};

Found _find(std::string_view name) {
    std::string want = _canonical(name);
    for (const Option& o : OPTIONS)
        if (o.name == want) return {&o, nullptr};
    for (const auto* k : sources::all_kinds())
        for (const auto& setting : k->settings)
            if (setting.name == want) return {nullptr, &setting};
    return {};
}

void _set(Settings& s, const Found& f, const std::string& value) {
    if (f.own) return f.own->set(s, value);
    if (f.kind->check)
        if (std::string why = f.kind->check(value); !why.empty())
            _bad(why + ", got '" + value + "'");
    s.KIND_SETTINGS[f.kind->name] = value;
}

void _apply(Settings& s, const Found& f, std::string_view spelled, const std::string& value) {
    try {
        _set(s, f, value);
    } catch (const SettingsError& e) {
        throw SettingsError("--" + std::string(spelled) + ": " + e.what());
    }
}

}  // namespace

ParsedArgs parse_settings_args(const std::vector<std::string>& args, Settings base) {
    ParsedArgs out{std::move(base), {}};
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            out.positional.insert(out.positional.end(), args.begin() + long(i) + 1, args.end());
            break;
        }
        if (a.size() < 3 || a.rfind("--", 0) != 0) {
            out.positional.push_back(a);
            continue;
        }
        std::string name = a.substr(2);
        std::optional<std::string> value;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        const Found o = _find(name);
        if (!o) throw SettingsError("unknown option --" + name);
        if (!value) {
            if (i + 1 >= args.size()) throw SettingsError("--" + name + " needs a value");
            value = args[++i];
        }
        _apply(out.settings, o, name, *value);
    }
    return out;
}

ParsedArgs parse_settings_args(int argc, const char* const* argv, Settings base) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return parse_settings_args(args, std::move(base));
}

void apply_settings_json(Settings& s, const Json& values) {
    if (!values.is_object()) return;
    for (auto it = values.begin(); it != values.end(); ++it) {
        const Found o = _find(it.key());
        if (!o) {
            core::log_line("  (unknown setting in config.json: " + it.key() + ")");
            continue;
        }
        const Json& v = it.value();
        if (!v.is_string() && !v.is_number()) {
            core::log_line("  (ignoring setting " + it.key() + " in config.json: not a value)");
            continue;
        }
        try {
            _set(s, o, v.is_string() ? v.get<std::string>() : v.dump());
        } catch (const SettingsError& e) {
            core::log_line("  (ignoring setting " + it.key() + " in config.json: " + e.what() +
                           ")");
        }
    }
}

ParsedArgs load_settings(int argc, const char* const* argv) {
    // The command line may move the home folder or the settings file, so it is read once to
    // find config.json and once more to override what config.json says.
    ParsedArgs first = parse_settings_args(argc, argv);
    Settings base;
    base.HOME = first.settings.HOME;
    base.CONFIG_PATH = first.settings.CONFIG_PATH;
    remove_stale_temp_files(base);
    Json config = load_config(base);
    if (auto it = config.find("settings"); it != config.end()) apply_settings_json(base, *it);
    return parse_settings_args(argc, argv, std::move(base));
}

}  // namespace tavelo::server
