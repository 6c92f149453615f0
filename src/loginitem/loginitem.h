// Starting Tavelo when the user logs in.
//
// Linux: an XDG autostart entry, ~/.config/autostart/tavelo.desktop ($XDG_CONFIG_HOME when set).
// macOS: a per-user launch agent, ~/Library/LaunchAgents/<LABEL>.plist, whose arguments remove
//        the agent at the next login when the application has been deleted.
// Windows: the value "Tavelo" under the user's Run key.
// Nothing here runs the program now: the entry takes effect at the next login. Our files are
// written whole (a temporary sibling and a rename).
//
// `LoginItem` is the one interface; `login_item()` gives this system's. The macOS and Windows
// layers are built everywhere so that what they write is tested here; the Windows one writes
// through a `RunKey` that only a Windows build backs with the registry.
//
// Failures: `enable` throws (LoginItemUnsupported, or a file/registry failure with its text);
// `disable`, `is_enabled` and `refresh` absorb theirs. Not thread-safe: one caller at a time.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavelo::loginitem {

inline constexpr const char* LABEL = "app.tavelo.desktop";
inline constexpr const char* LEGACY_LABEL = "app.tavelo.agent";
inline constexpr const char* RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* RUN_VALUE = "Tavelo";
inline constexpr const char* AUTOSTART_FILE = "tavelo.desktop";
// Opens the application when its bundle still exists, else deletes the agent's own file.
inline constexpr const char* SELF_REMOVING =
    "if [ -d \"$1\" ]; then exec /usr/bin/open -a \"$1\"; else rm -f \"$2\"; fi";

class LoginItemUnsupported : public std::runtime_error {
  public:
    LoginItemUnsupported() : std::runtime_error("Start at login needs macOS, Windows or Linux.") {}
};

class LoginItem {
  public:
    virtual ~LoginItem() = default;
    virtual bool supported() const = 0;
    virtual bool is_enabled() const = 0;
    virtual void enable() = 0;
    virtual void disable() = 0;
    // Rewrites an enabled entry whose text no longer matches (the program moved); true when it
    // rewrote it. Disabled or unsupported: false.
    virtual bool refresh() = 0;
    // Where the entry lives, for "Installed: ..." (a file path or the registry key).
    virtual std::string location() const = 0;
};

// What the entries are made of.
struct LoginItemPaths {
    std::filesystem::path home;         // the user's home folder
    std::filesystem::path config_home;  // XDG config folder; empty: home/.config
    std::vector<std::string> launch_command;
};

// The command that starts the desktop program: `tavelo` beside the running program when it
// exists, else the running program; on macOS inside an application bundle, open -a <bundle>.
std::vector<std::string> launch_command();

// ---- Linux ----
std::unique_ptr<LoginItem> xdg_login_item(LoginItemPaths paths);
// The desktop entry's text (Exec quoted as the desktop-entry rules ask).
std::string xdg_entry_text(const std::vector<std::string>& command);

// ---- macOS ----
std::unique_ptr<LoginItem> mac_login_item(LoginItemPaths paths);
std::filesystem::path plist_path(const std::filesystem::path& home,
                                 const std::string& label = LABEL);
std::vector<std::string> mac_command(const std::vector<std::string>& launch,
                                     const std::filesystem::path& plist);
std::string mac_plist_text(const std::vector<std::string>& arguments,
                           const std::filesystem::path& log_file);

// ---- Windows ----
// The user's Run key: values by name. A Windows build backs it with the registry.
class RunKey {
  public:
    virtual ~RunKey() = default;
    virtual std::optional<std::string> get(const std::string& name) const = 0;
    virtual void set(const std::string& name, const std::string& value) = 0;
    virtual void erase(const std::string& name) = 0;
};
std::unique_ptr<LoginItem> windows_login_item(std::vector<std::string> launch, RunKey& key);
// Every argument in double quotes, joined by single blanks.
std::string windows_run_value(const std::vector<std::string>& launch);
#if defined(_WIN32)
RunKey& windows_run_key();
#endif

// This system's login item (Linux: XDG, with the user's home).
std::unique_ptr<LoginItem> login_item(const std::filesystem::path& home);

}  // namespace tavelo::loginitem
