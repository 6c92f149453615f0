// Where the user's own folders (Music, Documents) may be. The home folder comes first; on
// Windows the OneDrive folders follow, since OneDrive can move Music and Documents there.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelo::library {

// The user's home folder: HOME when set and not empty, else the account's home directory
// (USERPROFILE on Windows). Empty when neither is known.
std::filesystem::path home_folder();

// The places where the user folder `name` may be, most likely first; callers try them in order.
std::vector<std::filesystem::path> user_folder(std::string_view name);

// The rule behind user_folder for either platform: `env` reads an environment value (absent when
// unset). Windows adds `name` under OneDrive, OneDriveConsumer and OneDriveCommercial, in this
// order, skipping empty values and paths already listed (compared as Windows does: case and
// slash direction do not matter).
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::vector<std::string> user_folder_candidates(std::string_view name, const std::string& home,
                                                bool windows, const EnvLookup& env);

}  // namespace tavelo::library
