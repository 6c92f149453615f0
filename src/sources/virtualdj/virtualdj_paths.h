// Where VirtualDJ keeps its files, and how a song's stored path becomes a path on this computer
// and a track id.
//
// VirtualDJ has one home folder (settings.xml, the main database.xml, History/, MyLists/,
// Playlists/) and one more database.xml in the folder VirtualDJ at the root of each external drive
// it has seen. A drive's database stores paths as they were when VirtualDJ wrote them
// (E:\Music\a.mp3 under Windows, /Volumes/STICK/Music/a.mp3 on a Mac), so paths on a drive are
// re-rooted on the drive's current mount point, and track ids are made from the drive-relative form
// of the path: the same file has the same id whichever letter or mount point the drive had.
//
// Every function here is safe to call from any thread; none writes anything.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelo::virtualdj {

// Where to look: the user's home folder, and the folders whose direct subfolders are mounted
// drives (/Volumes on a Mac; on Linux also /media/<user> and /run/media/<user>). Windows looks at
// the drive letters instead and ignores `mount_folders`.
struct Places {
    std::filesystem::path home;
    std::vector<std::filesystem::path> mount_folders;
};

// This computer's places.
Places default_places();

// The home folder candidates in the order they are tried.
std::vector<std::filesystem::path> home_candidates(const Places& places = default_places());
// The first candidate holding settings.xml or database.xml, or absent.
std::optional<std::filesystem::path> home_folder(const Places& places = default_places());

// The roots of the drives mounted now, sorted.
std::vector<std::filesystem::path> drive_roots(const Places& places = default_places());

// The home folder's database.xml, then each drive's VirtualDJ/database.xml that is not the same
// file as one already listed.
std::vector<std::filesystem::path> database_files(const std::optional<std::filesystem::path>& home,
                                                  const Places& places = default_places());

struct Discovery {
    std::optional<std::filesystem::path> home;
    std::vector<std::filesystem::path> databases;
};
// With an override: a file is the one database (home folder from `places`); a folder is the home
// folder; anything else finds nothing. Without one: the home folder of `places` and its databases.
Discovery discover(const std::optional<std::string>& override = std::nullopt,
                   const Places& places = default_places());

// A stored path names a file (a Windows absolute path, a path beginning with "/", or a network
// share beginning with two backslashes); everything else is a streaming reference.
bool is_file_path(std::string_view stored);
// The stored path below its drive ("Music/A.mp3" for E:\Music\A.mp3 and
// /Volumes/STICK/Music/A.mp3), or absent for any other path.
std::optional<std::string> drive_relative(std::string_view stored);
// The comparison key of a stored path: its drive-relative form (else the path itself) with "/"
// separators, no leading or trailing "/", lower-cased.
std::string path_key(std::string_view stored);
// The first 16 lower-case hexadecimal digits of SHA-1 over path_key(stored).
std::string local_id(std::string_view stored);

// The root of the drive a database sits on (its folder is named VirtualDJ in any letter case and
// that folder's parent is a drive root), or absent.
std::optional<std::filesystem::path> drive_of(const std::filesystem::path& database,
                                              const Places& places = default_places());

using PathMapper = std::function<std::string(const std::string& stored)>;
// For a database on a drive: stored Windows absolute paths re-rooted on the drive's root now;
// every other path (and every path of a database not on a drive) as stored.
PathMapper path_mapper(const std::filesystem::path& database,
                       const Places& places = default_places());

}  // namespace tavelo::virtualdj
