// The values one djay blob holds, per collection of `database2` (see djay_blob.h for the byte
// layout). Each reader takes one blob and returns what it found; a value that is not where it is
// expected is absent. Pure functions, no exceptions on bad input, safe from any thread.
#pragma once
#include <cstddef>
#include <optional>
#include <string>

#include "sources/djay/djay_blob.h"

namespace tavelo::djay {

inline constexpr std::string_view FILE_URI_PREFIX = "file://";

// A "mediaItems" (or "mediaItemTitleIDs") row.
struct MediaItemValues {
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<double> duration;  // seconds, a double or a float; 0 and non-finite are absent
    std::optional<std::string> genre_uuid;  // the last of the track's genres
    std::size_t genre_count = 0;            // elements of the genre array, 0 when there is none
};
MediaItemValues read_media_item(Bytes blob);

// A "localMediaItemLocations" row: the first string beginning with "file://", decoded as UTF-8.
std::optional<std::string> read_location_uri(Bytes blob);

// A "mediaGenres" row: the genre's name.
std::optional<std::string> read_genre_name(Bytes blob);

// A "mediaItemPlaylists" row.
struct PlaylistValues {
    std::optional<std::string> name;
    std::optional<std::string> parent_uuid;
};
PlaylistValues read_playlist(Bytes blob);

// A "mediaItemPlaylistItems" row.
struct PlaylistItemValues {
    std::optional<std::string> playlist_uuid;
    std::optional<std::string> media_item_uuid;
};
PlaylistItemValues read_playlist_item(Bytes blob);

// A "historySessionItems" row.
struct HistoryItemValues {
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> session_uuid;
    std::optional<double> start_time;  // as stored; non-finite values are absent
    std::string uuid;                  // the first string that is a whole UUID, else empty
};
HistoryItemValues read_history_item(Bytes blob);

// A file system path of a "file://" URI: percent-escapes decoded as UTF-8, and the leading "/"
// of "/C:/..." dropped.
std::string file_uri_to_path(std::string_view uri);

// Camelot code of djay's key signature index 0..23; absent otherwise.
std::optional<std::string> key_signature_index_to_camelot(std::optional<int> index);

}  // namespace tavelo::djay
