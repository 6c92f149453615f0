/*
 * Turns the raw blobs of djay's rows into plain values, and two of those values into forms the
 * program uses: a file URI into a path and a key index into a Camelot code. The readers split a
 * blob into its strings and take the value stored next to a field name, or the first string of a
 * given shape. Numbers and array sizes are read from the blob itself.
 */
#include "sources/djay/djay_records.h"

#include <cmath>

namespace tavelo::djay {

namespace {

// The -1 for any other character is what lets file_uri_to_path tell a real escape from a plain
// percent sign.
int _hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

MediaItemValues read_media_item(Bytes blob) {
    const auto strings = blob_strings(blob);
    MediaItemValues v;
    v.title = value_before(strings, "title");
    v.artist = value_before(strings, "artist");
    // A NaN or infinite length is no length (and could not be cut to whole seconds).
    auto d = number_before(blob, "duration");
    if (d && *d != 0.0 && std::isfinite(*d)) v.duration = d;
    v.genre_uuid = value_before(strings, "genreUUIDs");
    v.genre_count = array_element_count(blob, "genreUUIDs").value_or(0);
    return v;
}

std::optional<std::string> read_location_uri(Bytes blob) {
    for (auto s : blob_strings(blob))
        if (s.starts_with(FILE_URI_PREFIX)) return decode_utf8(s);
    return std::nullopt;
}

std::optional<std::string> read_genre_name(Bytes blob) {
    return value_before(blob_strings(blob), "name");
}

PlaylistValues read_playlist(Bytes blob) {
    const auto strings = blob_strings(blob);
    return {value_before(strings, "name"), value_before(strings, "parentUUID")};
}

PlaylistItemValues read_playlist_item(Bytes blob) {
    const auto strings = blob_strings(blob);
    return {value_before(strings, "playlistUUID"), value_before(strings, "mediaItemUUID")};
}

HistoryItemValues read_history_item(Bytes blob) {
    const auto strings = blob_strings(blob);
    HistoryItemValues v;
    v.title = value_before(strings, "title");
    v.artist = value_before(strings, "artist");
    v.session_uuid = value_before(strings, "sessionUUID");
    // Sorting by start time needs an ordered value; NaN has no place in the order.
    auto t = start_time(blob);
    if (t && std::isfinite(*t)) v.start_time = t;
    for (auto s : strings)
        if (is_uuid(s)) {
            v.uuid = std::string(s);
            break;
        }
    return v;
}

std::string file_uri_to_path(std::string_view uri) {
    // The prefix is dropped by its length and not compared; text shorter than it gives an empty
    // path.
    std::string_view rest =
        uri.size() >= FILE_URI_PREFIX.size() ? uri.substr(FILE_URI_PREFIX.size()) : "";
    std::string raw;
    raw.reserve(rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // Both digits must be there, so "%20" becomes 2 * 16 + 0 = 32, a space, while the percent
        // sign in "100%" or "%zz" is kept as it is.
        if (rest[i] == '%' && i + 2 < rest.size() && _hex(rest[i + 1]) >= 0 &&
            _hex(rest[i + 2]) >= 0) {
            raw += static_cast<char>(_hex(rest[i + 1]) * 16 + _hex(rest[i + 2]));
            i += 2;
        } else {
            raw += rest[i];
        }
    }
    // Decoded only once all escapes are bytes, because one character can span several: "%C3%A9" is
    // a single letter.
    std::string path = decode_utf8(raw);
    // "/C:/Music" becomes "C:/Music"; a bare "/C:" is too short and keeps its slash.
    const bool drive = path.size() >= 4 && path[0] == '/' &&
                       ((path[1] >= 'A' && path[1] <= 'Z') || (path[1] >= 'a' && path[1] <= 'z')) &&
                       path[2] == ':' && (path[3] == '/' || path[3] == '\\');
    if (drive) path.erase(0, 1);
    return path;
}

std::optional<std::string> key_signature_index_to_camelot(std::optional<int> index) {
    // Indices above 23 name no key; the formula would wrap them onto real ones.
    if (!index || *index < 0 || *index > 23) return std::nullopt;
    // Even indices get B and odd ones A, and each pair moves 7 places round the 12 numbers: 0
    // gives 8B, 1 gives 8A, 2 gives 14 % 12 + 1 = 3B, 23 gives 84 % 12 + 1 = 1A.
    const int number = (7 + 7 * (*index / 2)) % 12 + 1;
    return std::to_string(number) + (*index % 2 ? "A" : "B");
}

}  // namespace tavelo::djay
