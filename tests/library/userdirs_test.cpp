/*
 * Checks where a user folder such as Music is looked for: first under the home folder, then on
 * Windows under the OneDrive folders named in the environment. The candidate list is tested with a
 * made-up environment, the home folder with the real HOME variable.
 */
#include "library/userdirs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

using namespace tavelo::library;

namespace {

TEST(UserFolder, HomeFirstThenOneDriveOnWindows) {
    // The first two entries name one folder with different case, slashes and ending, so it is
    // listed once, in the first spelling.
    std::map<std::string, std::string> env{{"OneDrive", "C:\\Users\\me\\OneDrive"},
                                           {"OneDriveConsumer", "c:/users/ME/OneDrive/"},
                                           {"OneDriveCommercial", "D:\\Work OneDrive"}};
    auto lookup = [&](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    EXPECT_EQ(user_folder_candidates("Music", "C:\\Users\\me", true, lookup),
              (std::vector<std::string>{"C:\\Users\\me\\Music", "C:\\Users\\me\\OneDrive\\Music",
                                        "D:\\Work OneDrive\\Music"}));
    // An empty variable counts as unset, so the consumer entry now supplies the folder.
    env["OneDrive"] = "";
    env.erase("OneDriveCommercial");
    EXPECT_EQ(
        user_folder_candidates("Documents", "C:\\Users\\me", true, lookup),
        (std::vector<std::string>{"C:\\Users\\me\\Documents", "c:/users/ME/OneDrive/Documents"}));
    EXPECT_EQ(user_folder_candidates("Music", "/home/me", false, lookup),
              (std::vector<std::string>{"/home/me/Music"}));
}

TEST(UserFolder, HomeFolderFromHome) {
    const char* old = std::getenv("HOME");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    std::string saved = old ? old : "";
    setenv("HOME", "/tmp/tavelo-home", 1);
    EXPECT_EQ(user_folder("Music"), std::vector<std::filesystem::path>{"/tmp/tavelo-home/Music"});
    setenv("HOME", "", 1);
    EXPECT_FALSE(home_folder().empty());  // the account's home directory
    if (old)
        setenv("HOME", saved.c_str(), 1);
    else
        unsetenv("HOME");
}

}  // namespace
