// Start at login on each system's form: the XDG autostart entry written and removed in a
// temporary home (also through the status page's route), the macOS agent's text and its legacy
// file, and the Windows Run value through a fake key.
#include "loginitem/loginitem.h"

#include <gtest/gtest.h>

#include <map>

#include "core/atomic_file.h"
#include "fixtures/temp_dir.h"
#include "server/http_login_item.h"

namespace tavelo::loginitem {
namespace {

namespace fs = std::filesystem;
using fixtures::TempDir;

// Walks one entry through enable, refresh, a moved program and disable. Only the program path has
// a space, so it alone is quoted in the Exec line.
TEST(LoginItemLinux, EnableWritesTheAutostartEntryAndDisableRemovesIt) {
    TempDir home;
    auto item = xdg_login_item({home.path(), {}, {"/opt/Tavelo Apps/tavelo", "--port", "7777"}});
    const fs::path file = home.path() / ".config" / "autostart" / "tavelo.desktop";
    EXPECT_TRUE(item->supported());
    EXPECT_FALSE(item->is_enabled());
    item->enable();
    ASSERT_TRUE(item->is_enabled());
    EXPECT_EQ(item->location(), file.string());
    const auto text = core::read_file(file);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\nExec=\"/opt/Tavelo Apps/tavelo\" --port 7777\n"), std::string::npos)
        << *text;
    // rfind with position 0 can match only at the start, so this checks that the file begins with
    // the header.
    EXPECT_EQ(text->rfind("[Desktop Entry]\n", 0), 0u);
    // Unchanged: not rewritten; the program moved: rewritten.
    EXPECT_FALSE(item->refresh());
    // A second item for the same home but another command stands for the program after a move; its
    // refresh finds the entry out of date and replaces it.
    auto moved = xdg_login_item({home.path(), {}, {"/usr/bin/tavelo"}});
    EXPECT_TRUE(moved->refresh());
    EXPECT_NE(core::read_file(file)->find("Exec=/usr/bin/tavelo\n"), std::string::npos);
    // The item with the old command removes the entry the other one wrote, so the file decides
    // what is enabled, not the command.
    item->disable();
    EXPECT_FALSE(item->is_enabled());
    EXPECT_FALSE(item->refresh());  // disabled stays disabled
    EXPECT_FALSE(fs::exists(file));
}

// A dollar sign or double quote puts the argument in quotes and gets a backslash, while a percent
// sign is only doubled: 100% becomes 100%% without quotes. Each expected text ends in a newline,
// so nothing may follow the command.
TEST(LoginItemLinux, ExecQuotesWhatTheDesktopEntryRulesReserve) {
    struct Case {
        std::vector<std::string> command;
        std::string exec;
    };
    for (const auto& c : std::vector<Case>{
             {{"/usr/bin/tavelo"}, "Exec=/usr/bin/tavelo\n"},
             {{"/home/dj/my $stuff/tavelo"}, "Exec=\"/home/dj/my \\$stuff/tavelo\"\n"},
             {{"/x/tavelo", "100%"}, "Exec=/x/tavelo 100%%\n"},
             {{"/x/a\"b"}, "Exec=\"/x/a\\\"b\"\n"},
         })
        EXPECT_NE(xdg_entry_text(c.command).find(c.exec), std::string::npos) << c.exec;
}

// The route is given only the home folder, and its answers are checked against the file itself as
// well as its own later state.
TEST(LoginItemLinux, TheStatusPageRouteSwitchesTheSameEntry) {
    TempDir home;
    EXPECT_EQ(server::login_item_state(home.path())["enabled"], false);
    auto on = server::set_login_item(home.path(), true);
    EXPECT_EQ(on["ok"], true);
    EXPECT_EQ(on["enabled"], true);
    EXPECT_TRUE(fs::exists(home.path() / ".config" / "autostart" / "tavelo.desktop"));
    EXPECT_EQ(server::login_item_state(home.path())["enabled"], true);
    EXPECT_EQ(server::set_login_item(home.path(), false)["enabled"], false);
    EXPECT_FALSE(fs::exists(home.path() / ".config" / "autostart" / "tavelo.desktop"));
}

TEST(LoginItemMac, TheAgentRemovesItselfWhenTheBundleIsGoneAndReplacesTheLegacyOne) {
    TempDir home;
    const fs::path legacy = plist_path(home.path(), LEGACY_LABEL);
    // The legacy agent must exist beforehand, or its absence after enable would prove nothing.
    core::write_file_atomic(legacy, "old");
    auto item = mac_login_item({home.path(), {}, {"/usr/bin/open", "-a", "/Applications/T&M.app"}});
    item->enable();
    EXPECT_FALSE(fs::exists(legacy));
    const auto text = core::read_file(plist_path(home.path()));
    ASSERT_TRUE(text);
    // The open command is replaced by a shell call. After -c and the script, sh takes the next
    // argument as $0, so tavelo-login is only a name, the bundle becomes $1 and the agent's own
    // file $2. The ampersand in the bundle name must be escaped for XML.
    const std::string expected =
        "    <key>ProgramArguments</key>\n    <array>\n"
        "        <string>/bin/sh</string>\n        <string>-c</string>\n"
        "        <string>" +
        std::string(SELF_REMOVING) +
        "</string>\n"
        "        <string>tavelo-login</string>\n"
        "        <string>/Applications/T&amp;M.app</string>\n"
        "        <string>" +
        plist_path(home.path()).string() + "</string>\n    </array>\n";
    EXPECT_NE(text->find(expected), std::string::npos) << *text;
    EXPECT_NE(text->find("<key>RunAtLoad</key>\n    <true/>"), std::string::npos);
    EXPECT_EQ(text->back(), '\n');
    EXPECT_FALSE(item->refresh());
    // Another bundle path changes the agent's text, so refresh writes it again.
    auto moved = mac_login_item({home.path(), {}, {"/usr/bin/open", "-a", "/Users/dj/T.app"}});
    EXPECT_TRUE(moved->refresh());
    item->disable();
    EXPECT_FALSE(item->is_enabled());
}

// Keeps the Run values in a map the test can read directly; erasing a missing name does nothing,
// which the second disable relies on.
class FakeRunKey : public RunKey {
  public:
    std::optional<std::string> get(const std::string& name) const override {
        auto it = values.find(name);
        // The value is wrapped explicitly because nullopt and a plain string have no common type
        // for the conditional.
        return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void set(const std::string& name, const std::string& value) override { values[name] = value; }
    void erase(const std::string& name) override { values.erase(name); }
    std::map<std::string, std::string> values;
};

TEST(LoginItemWindows, TheRunValueIsThePathInQuotes) {
    // Declared before the item that works on it, so it is destroyed after it.
    FakeRunKey key;
    auto item = windows_login_item({"C:\\Program Files\\Tavelo\\Tavelo.exe"}, key);
    EXPECT_FALSE(item->is_enabled());
    item->enable();
    // The path contains a space, and without the quotes Windows could take the command to end at
    // "C:\Program".
    EXPECT_EQ(key.values.at("Tavelo"), "\"C:\\Program Files\\Tavelo\\Tavelo.exe\"");
    EXPECT_TRUE(item->is_enabled());
    item->disable();
    item->disable();  // a missing value is fine
    EXPECT_FALSE(item->is_enabled());
}

}  // namespace
}  // namespace tavelo::loginitem
