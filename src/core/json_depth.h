// How deeply JSON text nests, counted over the raw text before it is parsed: parsing, copying and
// writing a JSON value recurse once per level, so text from outside (request bodies, our own files
// that a hand edit or another program may have changed) is measured first and refused past the
// limit.
#pragma once
#include <string_view>

namespace tavelo::core {

// Arrays and objects inside one another that any reader of ours accepts.
inline constexpr int MAX_JSON_DEPTH = 64;

// The deepest nesting of `[` and `{` outside strings, counting stops once past `limit` (the
// answer is then limit + 1). Unbalanced closers never go below zero.
int json_depth(std::string_view text, int limit = MAX_JSON_DEPTH);

// True when the text nests no deeper than MAX_JSON_DEPTH.
inline bool json_depth_ok(std::string_view text) {
    return json_depth(text, MAX_JSON_DEPTH) <= MAX_JSON_DEPTH;
}

}  // namespace tavelo::core
