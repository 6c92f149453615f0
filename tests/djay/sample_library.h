// The small djay library most tests read: four local tracks (one with three genres, one whose
// file is gone, one on a drive that is not attached), a row without an artist, a damaged row in
// the middle, a streaming title, nested playlists and two history sessions.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/djay_fixture.h"

namespace tavelo::djay_test {

inline constexpr const char* T_NIGHT = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1";  // Kim - Night Drive
inline constexpr const char* T_VELVET =
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa2";                                    // Ana - Velvet, 3 genres
inline constexpr const char* T_GONE = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa3";  // file deleted
inline constexpr const char* T_FAR = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa4";   // unattached drive
inline constexpr const char* S_CLOUD = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb1";  // streaming
inline constexpr const char* P_GIGS = "cccccccccccccccccccccccccccccc01";
inline constexpr const char* P_CLUB =
    "cccccccccccccccccccccccccccccc02";  // Gigs > Club [2024-05-01]
inline constexpr const char* P_IDEAS = "cccccccccccccccccccccccccccccc03";

struct SampleLibrary {
    std::filesystem::path db;
    std::filesystem::path music;  // holds the files that exist
};

// Writes the library into `dir` (MediaLibrary.db plus a music folder) and closes it.
SampleLibrary write_sample_library(const std::filesystem::path& dir);

// "file://" + path with blanks escaped, as djay writes locations.
std::string file_uri(const std::filesystem::path& p);

// One blob djay itself wrote, in the shared test data's djay folder, and what it holds (from the
// folder's README, checked against djay's own window).
struct RealBlob {
    const char* file;
    const char* collection;  // the database2 collection it was taken from
    const char* media_key;   // the key of its track's mediaItems row
    const char* title;
    const char* artist;
    double duration;  // seconds
    bool is_float;    // written as a 32-bit float (djay on macOS)
    bool is_history;  // a history item, with a start time and the session below
};
inline constexpr const char* REAL_SESSION = "362CCD0E-47F2-CA0A-5210-2AF96E5F5749";
// Every blob in the folder; the history items in the order they were played.
const std::vector<RealBlob>& real_blobs();
// The test data's djay folder (fixtures/testdata.h), or empty when it is not there.
std::filesystem::path real_blob_folder();
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p);

}  // namespace tavelo::djay_test
