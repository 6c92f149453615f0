// The text the library command prints for a built Serato library: the summary, the crate
// categories, the crates the engine will trust and the play counts. Ends with a line feed.
#pragma once
#include <string>

#include "library/bridge_common.h"

namespace tavelo::serato {

std::string library_report(const library::BridgedLibrary& lib);

// Helpers of the report, shared with the other report texts.
std::string pad_left(const std::string& s, std::size_t width);
std::string pad_right(const std::string& s, std::size_t width);
// The first n characters (code points) of UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n);

}  // namespace tavelo::serato
