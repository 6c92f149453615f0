// Readers of the set list's four forms, written for the tests from the formats' own rules (RFC
// 4180, extended M3U, cue sheets), so a list written by the service is checked by parsing it
// back rather than by comparing against its own text.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelo::testing {

// RFC 4180: records end in CRLF (the last one too), fields are separated by commas, a quoted
// field may hold commas, CR, LF and doubled quotes. Answers absent for text that breaks a rule
// (a bare LF between records, a quote inside an unquoted field, an unclosed quote, no final
// CRLF).
std::optional<std::vector<std::vector<std::string>>> read_csv(std::string_view text);

struct M3uItem {
    bool comment = false;  // a "# ..." line that is not an entry
    std::int64_t length = 0;
    std::string display;  // from #EXTINF, or the comment's text after "# "
    std::string path;
};
// "#EXTM3U" first; "#EXTINF:<seconds>,<display>" must be followed by a path line that is not a
// comment. Absent when a rule is broken.
std::optional<std::vector<M3uItem>> read_m3u8(std::string_view text);

struct CueTrack {
    int number = 0;
    std::string title;
    std::string performer;
    std::int64_t index_frames = -1;  // INDEX 01 as frames from the start of the file
};
struct CueSheet {
    std::string file;  // the FILE's name
    std::string title;
    std::vector<CueTrack> tracks;
};
// Commands one per line; texts in double quotes with backslash escapes; a TRACK only after FILE;
// INDEX 01 as MM:SS:FF with FF below 75. Absent when a rule is broken.
std::optional<CueSheet> read_cue(std::string_view text);

}  // namespace tavelo::testing
