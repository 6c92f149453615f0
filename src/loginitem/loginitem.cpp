/*
 * Each platform's login item turns a launch command into the text its system expects and stores
 * it: a desktop entry, a launch agent's property list or a registry value. The text builders are
 * free functions without side effects, and the classes add the storage. login_item picks the class
 * at compile time and hands it the command from launch_command. For the two file-based items the
 * file's existence is the enabled state, so there is no other flag to keep in step.
 */
#include "loginitem/loginitem.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/atomic_file.h"

namespace tavelo::loginitem {
namespace {

namespace fs = std::filesystem;

std::string _escape_xml(const std::string& s) {
    std::string out;
    // Quotes stay as they are, because the result goes between tags and not into an attribute. "A
    // & B" becomes "A &amp; B".
    for (char c : s) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

std::optional<std::string> _read(const fs::path& p) { return core::read_file(p); }

void _remove(const fs::path& p) {
    // The error_code overload reports failure without throwing, which lets disable absorb it. A
    // file that is already gone is no error either.
    std::error_code ec;
    fs::remove(p, ec);
}

// The launch command is fixed when the item is made, so refresh compares the file with the command
// of the running program.
class XdgLoginItem : public LoginItem {
  public:
    explicit XdgLoginItem(LoginItemPaths p) : _p(std::move(p)) {}
    bool supported() const override { return true; }
    bool is_enabled() const override {
        std::error_code ec;
        return fs::is_regular_file(_file(), ec);
    }
    void enable() override { core::write_file_atomic(_file(), xdg_entry_text(_p.launch_command)); }
    void disable() override { _remove(_file()); }
    bool refresh() override {
        try {
            // A disabled entry must stay disabled: without this check a refresh would create the
            // file and turn start at login on.
            if (!is_enabled()) return false;
            const std::string text = xdg_entry_text(_p.launch_command);
            // Unchanged text is not written again. When no text could be read, the comparison is
            // unequal and the file is rewritten.
            if (_read(_file()) == text) return false;
            core::write_file_atomic(_file(), text);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    std::string location() const override { return _file().string(); }

  private:
    fs::path _file() const {
        // Worked out at each use, so enable, disable and location agree on the path.
        const fs::path config = _p.config_home.empty() ? _p.home / ".config" : _p.config_home;
        return config / "autostart" / AUTOSTART_FILE;
    }
    LoginItemPaths _p;
};

class MacLoginItem : public LoginItem {
  public:
    explicit MacLoginItem(LoginItemPaths p) : _p(std::move(p)) {}
    bool supported() const override { return true; }
    bool is_enabled() const override {
        std::error_code ec;
        return fs::is_regular_file(plist_path(_p.home), ec);
    }
    void enable() override {
        // Removed before the new agent is written, so that one login does not start the program
        // through two agents.
        _remove(plist_path(_p.home, LEGACY_LABEL));
        // The agent's output goes to a log in this folder, and launchd opens that file itself, so
        // the folder has to exist before the login. A failure here throws and leaves the new agent
        // unwritten.
        fs::create_directories(_p.home / ".tavelo");
        core::write_file_atomic(plist_path(_p.home), _text());
    }
    void disable() override {
        _remove(plist_path(_p.home));
        // An agent left under the older label would still start the program after the user
        // switched it off.
        _remove(plist_path(_p.home, LEGACY_LABEL));
    }
    bool refresh() override {
        try {
            if (!is_enabled()) return false;
            const std::string text = _text();
            if (_read(plist_path(_p.home)) == text) return false;
            core::write_file_atomic(plist_path(_p.home), text);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    std::string location() const override { return plist_path(_p.home).string(); }

  private:
    // The text contains the path of its own file, since the agent's script needs it to delete
    // itself. enable and refresh both build it here, so a fresh entry compares equal.
    std::string _text() const {
        return mac_plist_text(mac_command(_p.launch_command, plist_path(_p.home)),
                              _p.home / ".tavelo" / "desktop.log");
    }
    LoginItemPaths _p;
};

// Keeps a reference to the key and does not own it, so the key must outlive the item.
class WindowsLoginItem : public LoginItem {
  public:
    WindowsLoginItem(std::vector<std::string> launch, RunKey& key)
        : _launch(std::move(launch)), _key(key) {}
    bool supported() const override { return true; }
    bool is_enabled() const override {
        try {
            // The presence of the value decides; its text is not looked at. A failing key counts
            // as disabled.
            return _key.get(RUN_VALUE).has_value();
        } catch (const std::exception&) {
            return false;
        }
    }
    void enable() override { _key.set(RUN_VALUE, windows_run_value(_launch)); }
    void disable() override {
        try {
            _key.erase(RUN_VALUE);
        } catch (const std::exception&) {
        }
    }
    bool refresh() override { return false; }
    std::string location() const override { return std::string("HKCU\\") + RUN_KEY; }

  private:
    std::vector<std::string> _launch;
    RunKey& _key;
};

// Desktop-entry Exec quoting: an argument with a reserved character goes in double quotes,
// with ", `, $ and \ escaped; "%" is doubled everywhere (field codes).
std::string _exec_arg(const std::string& a) {
    const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
    // An empty argument is quoted too, or it would vanish from the command line. The argument
    // /opt/My App/50% becomes "/opt/My App/50%%": the blank asks for the quotes, and the percent
    // sign is doubled with or without them.
    bool quote = a.empty() || a.find_first_of(reserved) != std::string::npos;
    std::string out;
    for (char c : a) {
        if (c == '%')
            out += "%%";
        else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\'))
            out += std::string("\\") + c;
        else
            out += c;
    }
    return quote ? "\"" + out + "\"" : out;
}

}  // namespace

std::vector<std::string> launch_command() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {"tavelo"};
#if defined(__APPLE__)
    // <bundle>/Contents/MacOS/<program>
    const fs::path bundle = self.parent_path().parent_path().parent_path();
    if (bundle.extension() == ".app") return {"/usr/bin/open", "-a", bundle.string()};
#endif
    // Lets another program in the same folder register the desktop program and not itself:
    // /opt/t/helper gives /opt/t/tavelo if that is a regular file, else /opt/t/helper.
    const fs::path desktop = self.parent_path() / "tavelo";
    if (fs::is_regular_file(desktop, ec)) return {desktop.string()};
    return {self.string()};
}

std::string xdg_entry_text(const std::vector<std::string>& command) {
    std::string exec;
    // A quoted empty argument is two characters long, so exec is empty only before the first
    // argument and the blanks fall between arguments.
    for (const auto& a : command) exec += (exec.empty() ? "" : " ") + _exec_arg(a);
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tavelo\n"
           "Comment=Next-track suggestions from your own library\n"
           "Exec=" +
           exec +
           "\n"
           "Icon=tavelo\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::unique_ptr<LoginItem> xdg_login_item(LoginItemPaths paths) {
    return std::make_unique<XdgLoginItem>(std::move(paths));
}

std::filesystem::path plist_path(const std::filesystem::path& home, const std::string& label) {
    return home / "Library" / "LaunchAgents" / (label + ".plist");
}

std::vector<std::string> mac_command(const std::vector<std::string>& launch,
                                     const std::filesystem::path& plist) {
    // After -c and the script, sh takes "tavelo-login" as $0, the bundle as $1 and the agent's
    // file as $2. Passing the paths as arguments keeps them out of the script text, so blanks or
    // quotes in them need no shell quoting. A command of another form is returned unchanged and
    // gets no self-removal.
    if (launch.size() >= 3 && launch[0] == "/usr/bin/open" && launch[1] == "-a")
        return {"/bin/sh", "-c", SELF_REMOVING, "tavelo-login", launch[2], plist.string()};
    return launch;
}

std::string mac_plist_text(const std::vector<std::string>& arguments,
                           const std::filesystem::path& log_file) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n";
    out += "    <key>Label</key>\n    <string>" + std::string(LABEL) + "</string>\n";
    out += "    <key>ProgramArguments</key>\n    <array>\n";
    // Each argument is its own string element, and launchd passes them on without a shell, so a
    // path with blanks needs no quotes, just XML escaping.
    for (const auto& a : arguments) out += "        <string>" + _escape_xml(a) + "</string>\n";
    out += "    </array>\n";
    out += "    <key>RunAtLoad</key>\n    <true/>\n";
    // Without this the program would be started again after the user quits it.
    out += "    <key>KeepAlive</key>\n    <false/>\n";
    const std::string log = _escape_xml(log_file.string());
    out += "    <key>StandardOutPath</key>\n    <string>" + log + "</string>\n";
    out += "    <key>StandardErrorPath</key>\n    <string>" + log + "</string>\n";
    out += "</dict>\n</plist>\n";
    return out;
}

std::unique_ptr<LoginItem> mac_login_item(LoginItemPaths paths) {
    return std::make_unique<MacLoginItem>(std::move(paths));
}

std::string windows_run_value(const std::vector<std::string>& launch) {
    std::string out;
    // The quotes hold a path with blanks together: C:\My Apps\t.exe and -x give "C:\My Apps\t.exe"
    // "-x".
    for (const auto& a : launch) out += (out.empty() ? "\"" : " \"") + a + "\"";
    return out;
}

std::unique_ptr<LoginItem> windows_login_item(std::vector<std::string> launch, RunKey& key) {
    return std::make_unique<WindowsLoginItem>(std::move(launch), key);
}

std::unique_ptr<LoginItem> login_item(const std::filesystem::path& home) {
    LoginItemPaths p{home, {}, launch_command()};
#if defined(__APPLE__)
    return mac_login_item(std::move(p));
#elif defined(_WIN32)
    return windows_login_item(std::move(p.launch_command), windows_run_key());
#else
    // The XDG rules ask for an absolute path, so a relative or empty value is ignored. config_home
    // then stays empty and the item falls back to .config in the home folder.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') p.config_home = x;
    return xdg_login_item(std::move(p));
#endif
}

}  // namespace tavelo::loginitem
