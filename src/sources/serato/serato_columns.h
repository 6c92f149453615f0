// The column lists the reader selects, kept in one place, and the two helpers that write them
// into SQL. Only our own constant names and integers we format ourselves ever enter the SQL text.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/sqlite.h"

namespace tavelo::serato {

// Read by position in serato_tracks.cpp; keep the order.
inline constexpr std::array<const char*, 15> ASSET_COLUMNS = {
    "id",   "portable_id", "location_id", "file_size",     "artist",
    "name", "album",       "genre",       "label",         "key",
    "bpm",  "length_sec",  "length_ms",   "dj_play_count", "time_added"};

// Read by position in serato_sessions.cpp; keep the order.
inline constexpr std::array<const char*, 15> HISTORY_COLUMNS = {
    "id",         "session_id", "artist",     "name",        "genre",
    "key",        "bpm",        "length_sec", "length_ms",   "deck",
    "start_time", "end_time",   "played",     "portable_id", "file_size"};

// "a.col, ..." with "NULL AS col" for columns the table lacks (older databases miss some).
template <std::size_t N>
std::string select_list(core::Db& db, const std::string& table,
                        const std::array<const char*, N>& columns, const std::string& alias) {
    auto have = db.table_columns(table);
    std::string out;
    for (const char* c : columns) {
        if (!out.empty()) out += ", ";
        bool present = false;
        for (const auto& h : have) present = present || h == c;
        out += present ? alias + ".\"" + c + "\"" : std::string("NULL AS \"") + c + "\"";
    }
    return out;
}

// "(1,2,3)" from integers.
inline std::string integer_list(const std::vector<std::int64_t>& ids) {
    std::string out = "(";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ",";
        out += std::to_string(ids[i]);
    }
    return out + ")";
}

}  // namespace tavelo::serato
