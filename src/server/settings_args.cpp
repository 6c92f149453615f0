// Settings from the command line and from the "settings" object of config.json. One table of
// options serves both, so a setting is added in one place.
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/log.h"
#include "server/settings.h"

namespace tavelo::server {
namespace {

using Setter = void (*)(Settings&, const std::string&);

using Getter = std::string (*)(const Settings&);

// One row of the table that the command line, config.json and --help share. The text handed to
// `set` is checked there, and a refusal throws SettingsError before the member is assigned, so a
// bad value leaves the earlier one in place.
struct Option {
    // Must be upper case with underscores, because _find compares it exactly with what _canonical
    // returns; a row spelled any other way could not be matched.
    std::string_view name;  // as the setting is spelled
    Setter set;
    Getter get;             // the value as text, for --help
    std::string_view help;  // one line for --help; empty: not listed there
    // True blanks the default in settings_info and makes parse_settings_args report the option in
    // secrets_in_args.
    bool secret = false;
};

// "%g" drops trailing zeros, so 10.0 shows as "10" and 0.5 as "0.5" in the help; std::to_string
// would give "10.000000".
std::string _num(double d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", d);
    return buf;
}

// Being [[noreturn]], it lets the value-returning checkers below end in a call to it without a
// return statement after it.
[[noreturn]] void _bad(const std::string& why) { throw SettingsError(why); }

// The whole text must be a plain decimal integer: "80x" stops before the end, "" and " 80" do not
// parse, and a number too large for int sets `ec`. "0" and "70000" parse but fail the range test.
int _port(const std::string& v) {
    int n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size() || n < 1 || n > 65535)
        _bad("expected a port number from 1 to 65535, got '" + v + "'");
    return n;
}

double _seconds(const std::string& v) {
    if (auto d = library::parse_seconds(v)) return *d;
    _bad("expected a number of seconds, got '" + v + "'");
}

// Empty passes unchecked because it means that the kind is chosen at start. Other names are
// checked against the full registry, since a setter has no KindList parameter.
std::string _kind_or_empty(const std::string& v) {
    if (!v.empty() && !is_library_kind(v))
        _bad("unknown library kind '" + v + "' (this build reads: " + sources::kind_names() + ")");
    return v;
}

std::string _device(const std::string& v) {
    if (v != "computer" && v != "tablet") _bad("expected computer or tablet, got '" + v + "'");
    return v;
}

// Letter case is ignored, so "Yes" and "ON" count as true. Any other word is an error, not false,
// so a typing slip cannot quietly switch the setting off.
bool _yes_no(const std::string& v) {
    std::string low;
    // The cast matters: std::tolower is undefined for a negative char, which a non-ASCII byte can
    // be where char is signed.
    for (char c : v) low += char(std::tolower(static_cast<unsigned char>(c)));
    if (low == "true" || low == "1" || low == "yes" || low == "on") return true;
    if (low == "false" || low == "0" || low == "no" || low == "off") return false;
    _bad("expected true or false, got '" + v + "'");
}

// The order here is the order in --help. The lambdas capture nothing, which is what lets them
// convert to the plain function pointers Setter and Getter. QUIT_LABEL has empty help, so it can
// be set but is not listed. The hooks and TABLET_UPDATE have no row, as they are not given as
// text.
const Option OPTIONS[] = {
    {"PORT", [](Settings& s, const std::string& v) { s.PORT = _port(v); },
     [](const Settings& s) { return std::to_string(s.PORT); }, "the port of the pages and the API"},
    {"BIND_ADDRESS", [](Settings& s, const std::string& v) { s.BIND_ADDRESS = v; },
     [](const Settings& s) { return s.BIND_ADDRESS; },
     "the address the pages and the API listen on; 127.0.0.1: this computer only"},
    {"LAN_KEY_REQUIRED", [](Settings& s, const std::string& v) { s.LAN_KEY_REQUIRED = _yes_no(v); },
     [](const Settings& s) { return std::string(s.LAN_KEY_REQUIRED ? "true" : "false"); },
     "whether phones and other computers need the key in the phone address; false: open to all"},
    {"HOST_URL", [](Settings& s, const std::string& v) { s.HOST_URL = v; },
     [](const Settings& s) { return s.HOST_URL; }, "the hosted service's address; empty: none"},
    {"HOST_SECRET", [](Settings& s, const std::string& v) { s.HOST_SECRET = v; },
     [](const Settings& s) { return s.HOST_SECRET; }, "the account key for the hosted service",
     true},
    {"REMOTE_URL", [](Settings& s, const std::string& v) { s.REMOTE_URL = v; },
     [](const Settings& s) { return s.REMOTE_URL; }, "an audience-request service's address"},
    {"REMOTE_SECRET", [](Settings& s, const std::string& v) { s.REMOTE_SECRET = v; },
     [](const Settings& s) { return s.REMOTE_SECRET; }, "that service's key", true},
    {"DEVICE", [](Settings& s, const std::string& v) { s.DEVICE = _device(v); },
     [](const Settings& s) { return s.DEVICE; }, "computer or tablet"},
    {"QUIT_LABEL", [](Settings& s, const std::string& v) { s.QUIT_LABEL = v; },
     [](const Settings& s) { return s.QUIT_LABEL; }, ""},
    {"LIBRARY_KIND", [](Settings& s, const std::string& v) { s.LIBRARY_KIND = _kind_or_empty(v); },
     [](const Settings& s) { return s.LIBRARY_KIND; },
     "the DJ application to read; empty: the one found on this computer"},
    {"HOST_MACHINE_ID", [](Settings& s, const std::string& v) { s.HOST_MACHINE_ID = v; },
     [](const Settings& s) { return s.HOST_MACHINE_ID; },
     "this computer's name for the hosted service; empty: its host name"},
    {"KINDS_CACHE_S", [](Settings& s, const std::string& v) { s.KINDS_CACHE_S = _seconds(v); },
     [](const Settings& s) { return _num(s.KINDS_CACHE_S); },
     "seconds the list of installed DJ applications is kept"},
    {"HOME", [](Settings& s, const std::string& v) { s.HOME = v; },
     [](const Settings& s) { return s.HOME.string(); },
     "the home folder the DJ applications and Tavelo's own files are found under; empty: yours"},
    {"CONFIG_PATH", [](Settings& s, const std::string& v) { s.CONFIG_PATH = v; },
     [](const Settings& s) { return s.CONFIG_PATH.string(); },
     "the settings file; empty: ~/.tavelo/config.json"},
    {"ACTIVE_PLAN_PATH", [](Settings& s, const std::string& v) { s.ACTIVE_PLAN_PATH = v; },
     [](const Settings& s) { return s.ACTIVE_PLAN_PATH.string(); },
     "the loaded set plan's file; empty: ~/.tavelo/active_plan.json"},
    {"POLL_SECONDS", [](Settings& s, const std::string& v) { s.POLL_SECONDS = _seconds(v); },
     [](const Settings& s) { return _num(s.POLL_SECONDS); }, "seconds between looks at the decks"},
    {"WATCHER_RETRY_S", [](Settings& s, const std::string& v) { s.WATCHER_RETRY_S = _seconds(v); },
     [](const Settings& s) { return _num(s.WATCHER_RETRY_S); },
     "seconds before following the decks is tried again after a failure"},
    {"SETLIST_MIN_PLAY_S",
     [](Settings& s, const std::string& v) { s.SETLIST_MIN_PLAY_S = _seconds(v); },
     [](const Settings& s) { return _num(s.SETLIST_MIN_PLAY_S); },
     "seconds a track must stay current to count in tonight's set list (shorter: a skip)"},
    {"MANIFEST_URL", [](Settings& s, const std::string& v) { s.MANIFEST_URL = v; },
     [](const Settings& s) { return s.MANIFEST_URL; },
     "where the update check reads the newest version; empty: no check"},
    {"DOWNLOAD_PAGE_URL", [](Settings& s, const std::string& v) { s.DOWNLOAD_PAGE_URL = v; },
     [](const Settings& s) { return s.DOWNLOAD_PAGE_URL; },
     "the page a new version is offered from"},
    {"UPDATE_FIRST_WAIT_S",
     [](Settings& s, const std::string& v) { s.UPDATE_FIRST_WAIT_S = _seconds(v); },
     [](const Settings& s) { return _num(s.UPDATE_FIRST_WAIT_S); },
     "seconds after start before the first update check"},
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

// The service's own options are searched first, so a kind's setting with the same name as one of
// them would never be reached. Among kinds, the first in registry order wins.
Found _find(std::string_view name) {
    std::string want = _canonical(name);
    for (const Option& o : OPTIONS)
        if (o.name == want) return {&o, nullptr};
    for (const auto* k : sources::all_kinds())
        for (const auto& setting : k->settings)
            if (setting.name == want) return {nullptr, &setting};
    return {};
}

// `f` must hold a match, because without `own` the code dereferences `kind`. A kind's value is
// checked by setting_problem, where an empty answer means acceptable, and is then stored as the
// text given.
void _set(Settings& s, const Found& f, const std::string& value) {
    if (f.own) return f.own->set(s, value);
    if (std::string why = library::setting_problem(*f.kind, value); !why.empty())
        _bad(why + ", got '" + value + "'");
    s.KIND_SETTINGS[f.kind->name] = value;
}

// Adds the option as the user typed it to the message, for example "--port: expected a port number
// from 1 to 65535, got '0'". apply_settings_json calls _set directly instead, since its note
// already names the key.
void _apply(Settings& s, const Found& f, std::string_view spelled, const std::string& value) {
    try {
        _set(s, f, value);
    } catch (const SettingsError& e) {
        throw SettingsError("--" + std::string(spelled) + ": " + e.what());
    }
}

// "HOST_URL" -> "--host-url"
std::string _flag(std::string_view name) {
    std::string out = "--";
    for (char c : name) out += c == '_' ? '-' : char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::vector<SettingInfo> settings_info(const KindList& kinds) {
    // Defaults are read from a fresh Settings through each row's getter, so changing an
    // initializer in the struct changes the help too.
    const Settings defaults;
    std::vector<SettingInfo> out;
    for (const Option& o : OPTIONS)
        if (!o.help.empty())
            out.push_back({_flag(o.name), o.secret ? std::string() : o.get(defaults),
                           std::string(o.help), o.secret});
    for (const auto* k : kinds)
        for (const auto& setting : k->settings)
            out.push_back({_flag(setting.name),
                           setting.secret ? std::string() : setting.default_value, setting.help,
                           setting.secret});
    return out;
}

std::vector<core::HelpOption> settings_help_options(const KindList& kinds) {
    std::vector<core::HelpOption> out;
    for (const auto& s : settings_info(kinds)) {
        std::string text = s.help;
        // Secrets come first because settings_info hands over an empty default for them. Otherwise
        // PORT gains "(default 7777)" and REMOTE_URL "(default: none)", while HOST_URL gains
        // nothing, as its help already says what "empty:" means.
        if (s.secret)
            text += " (not shown; default: none)";
        else if (!s.default_value.empty())
            text += " (default " + s.default_value + ")";
        else if (text.find("empty:") == std::string::npos)
            text += " (default: none)";
        out.push_back({s.option + " VALUE", text});
    }
    return out;
}

std::vector<std::string> library_places_notes(const KindList& kinds) {
    std::vector<std::string> out{"Where it looks for each DJ library on this system:"};
    // Built from default settings and no chosen path, so the notes show the usual places and not
    // those moved by --home or config.json.
    const auto ctx = kind_context(Settings{}, std::nullopt, kinds);
    for (const auto* k : kinds)
        for (const auto& place : library::search_places(*k, ctx))
            out.push_back("  " + k->display_name + ": " + place);
    return out;
}

// Options are applied in order, so a repeated one takes its last value. The first error throws and
// the partly filled result is lost with it; the caller's own settings are untouched unless moved
// in.
ParsedArgs parse_settings_args(const std::vector<std::string>& args, Settings base) {
    ParsedArgs out{std::move(base), {}};
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            out.positional.insert(out.positional.end(), args.begin() + long(i) + 1, args.end());
            break;
        }
        // Anything without a leading "--" is positional, so "-x" is kept as a plain argument and
        // not reported as unknown.
        if (a.size() < 3 || a.rfind("--", 0) != 0) {
            out.positional.push_back(a);
            continue;
        }
        std::string name = a.substr(2);
        std::optional<std::string> value;
        // Splits at the first "=" only, so "--host-url=a?b=c" keeps "a?b=c". "--library-kind="
        // gives an empty value, which differs from a missing one and can clear what `base` held.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        const Found o = _find(name);
        if (!o) throw SettingsError("unknown option --" + name);
        if (!value) {
            if (i + 1 >= args.size()) throw SettingsError("--" + name + " needs a value");
            // The next argument is taken whatever it looks like, so a value may begin with a dash.
            // Advancing `i` keeps it from being read again as an option or a positional.
            value = args[++i];
        }
        _apply(out.settings, o, name, *value);
        // Recorded in _flag's spelling, so "--host_secret" is reported as "--host-secret". The
        // value itself is not put in the list.
        if (o.own ? o.own->secret : o.kind->secret)
            out.secrets_in_args.push_back(
                _flag(o.own ? o.own->name : std::string_view(o.kind->name)));
    }
    return out;
}

ParsedArgs parse_settings_args(int argc, const char* const* argv, Settings base) {
    std::vector<std::string> args;
    // Starts at 1 because argv[0] is the program's name.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return parse_settings_args(args, std::move(base));
}

void apply_settings_json(Settings& s, const Json& values) {
    if (!values.is_object()) return;
    // Each key stands alone: a bad one is noted and the rest still apply. Keys come in sorted
    // order, capitals first, so if both "PORT" and "port" are present, "port" is applied last and
    // wins.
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
            // Numbers go through the same text checks as the command line: 7777 becomes "7777",
            // while 7777.0 becomes "7777.0", which _port refuses. A string is taken with get,
            // because dump would put quotes around it.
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
    // Just the two values that locate config.json are carried over. The other options wait for the
    // second pass, after the file's values are in.
    base.HOME = first.settings.HOME;
    base.CONFIG_PATH = first.settings.CONFIG_PATH;
    remove_stale_temp_files(base);
    Json config = load_config(base);
    // Without a "settings" key the defaults stand. The file is read once, so a HOME or CONFIG_PATH
    // set inside it affects later lookups, not this one.
    if (auto it = config.find("settings"); it != config.end()) apply_settings_json(base, *it);
    // With "POLL_SECONDS": 5 in the file and --poll-seconds 1 as an option, `base` arrives holding
    // 5 and leaves holding 1.
    ParsedArgs out = parse_settings_args(argc, argv, std::move(base));
    // Uses the second pass's list alone, so an option given once is noted once although the
    // arguments were parsed twice. Secrets read from config.json are not in it.
    for (const auto& flag : out.secrets_in_args)
        core::log_line("  (" + flag +
                       " on the command line can be read by other users of this computer; keep it "
                       "under \"settings\" in " +
                       config_path(out.settings).string() + " instead)");
    return out;
}

}  // namespace tavelo::server
