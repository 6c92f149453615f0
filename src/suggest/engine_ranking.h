// The head of a round's ranking: the best candidates in rank order, and whether they are all of
// them. Picking reads it through `has`, which asks for a deeper ranking when it runs off the end
// of an incomplete head. Not for use outside src/suggest.
#pragma once
#include <cstddef>
#include <vector>

#include "suggest/engine_internal.h"

namespace tavelo::suggest {

class TopRanking {
  public:
    // Thrown by `has` when the head is too short for the question; the round ranks deeper.
    struct TooShallow {};

    std::vector<Ranked> items;  // best first
    bool complete = false;      // holds every ranked candidate

    // The size of the ranking as far as picking can tell: exact when complete, else at least
    // the head's length (which is more than any place or wildcard reach looks at).
    std::size_t size() const { return items.size(); }
    // Whether place j exists; throws TooShallow when the answer lies beyond the head.
    bool has(std::size_t j) const {
        if (j < items.size()) return true;
        if (complete) return false;
        throw TooShallow{};
    }
    const Ranked& operator[](std::size_t j) const { return items[j]; }
};

}  // namespace tavelo::suggest
