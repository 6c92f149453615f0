// One djmdContent row with the names of its key, artist and genre: the one column list every
// query of content reads.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/sqlite.h"

namespace tavelo::rekordbox {

// Select list and joins over djmdContent aliased `c`; the columns start at CONTENT_FIRST_COLUMN
// of the statement when the select list is written first.
inline constexpr const char* CONTENT_COLUMNS =
    "c.ID, c.Title, c.Length, c.FolderPath, c.ExtInfo, c.BPM, c.DJPlayCount, k.ScaleName, "
    "a.Name, g.Name";
inline constexpr const char* CONTENT_JOINS =
    " LEFT JOIN djmdKey k ON k.ID = c.KeyID LEFT JOIN djmdArtist a ON a.ID = c.ArtistID"
    " LEFT JOIN djmdGenre g ON g.ID = c.GenreID";
inline constexpr int CONTENT_COLUMN_COUNT = 10;

struct ContentRow {
    std::string id;
    std::optional<std::string> title;
    std::optional<std::int64_t> length;
    std::optional<std::string> folder_path;
    std::optional<std::string> ext_info;
    std::optional<std::int64_t> bpm_hundredths;
    std::optional<std::int64_t> play_count;
    std::optional<std::string> key_name;
    std::string artist;
    std::string genre;

    bool has_title() const { return title && !title->empty(); }
    // BPM / 100; absent when BPM is missing or 0.
    std::optional<double> bpm() const;
};

// Reads the content columns starting at column `first`; absent when the row has no content
// (a LEFT JOIN that found none).
std::optional<ContentRow> read_content(const core::Stmt& st, int first);

}  // namespace tavelo::rekordbox
