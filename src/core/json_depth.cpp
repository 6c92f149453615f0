/*
 * Measures nesting in one pass with a counter, not a stack, so bracket kinds are not matched: `[}`
 * counts as closed.
 */
#include "core/json_depth.h"

#include <algorithm>
#include <cstddef>

namespace tavelo::core {

int json_depth(std::string_view text, int limit) {
    int depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (in_string) {
            // Steps over the escaped character, so `\"` does not end the string and `\\` does not
            // escape the quote after it.
            if (ch == '\\')
                ++i;
            else if (ch == '"')
                in_string = false;
            continue;
        }
        if (ch == '"') {
            in_string = true;
        } else if (ch == '[' || ch == '{') {
            deepest = std::max(deepest, ++depth);
            if (deepest > limit) return deepest;
        } else if (ch == ']' || ch == '}') {
            if (depth > 0) --depth;
        }
    }
    return deepest;
}

}  // namespace tavelo::core
