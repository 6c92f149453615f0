// Small UTF-8 helpers shared by the normalisation and crate rules. Whitespace everywhere means the
// Unicode White_Space property, which is also what ICU's regex \s matches, so hand-written scans
// and the compiled patterns agree.
#pragma once
#include <unicode/unistr.h>

#include <string>
#include <string_view>

namespace tavelo::library::detail {

bool is_ascii(std::string_view s);
bool is_space(int c);  // c is a code point; negative (invalid UTF-8) is not a space
inline bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Surrounding whitespace removed; a view into s.
std::string_view trim(std::string_view s);

// Lower-case as a whole-text mapping (not folding), for the rules that compare with ASCII tables.
std::string to_lower(std::string_view s);

icu::UnicodeString to_icu(std::string_view s);
std::string to_utf8(const icu::UnicodeString& s);

}  // namespace tavelo::library::detail
