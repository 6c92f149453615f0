// What the reports work out from the tracks of one read: groups of tracks sharing an identity,
// and the count of a text per distinct value. Tracks are the reader's own (track_ptrs), used in
// place; the results point into them and live no longer than they do.
#pragma once
#include <cstdint>
#include <future>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sources/serato/serato_adapter.h"

namespace tavelo::serato::report_tracks {

using Tracks = std::vector<std::shared_ptr<Track>>;

struct IdentityGroups {
    std::size_t unique = 0;  // distinct track_ids
    // The track_ids held by more than one track, in order of first appearance, each with its
    // tracks in read order.
    std::vector<std::vector<const Track*>> collisions;
};
IdentityGroups group_by_identity(const Tracks& tracks);

// The tracks of `q`, read on connections of their own while the caller goes on with `lib`'s. A
// library whose tables were loaded into `lib`'s memory (location databases) is read there, on
// the thread that asks for the result.
std::future<Tracks> read_aside(SeratoLibrary& lib, const TrackQuery& q);

// Distinct values with their counts, most frequent first; equal counts in ascending order of
// the value (byte order).
using Counts = std::vector<std::pair<std::string_view, std::int64_t>>;
class TextCounter {
  public:
    void add(std::string_view v);
    std::size_t distinct() const { return _counts.size(); }
    Counts most_common() const;

  private:
    std::unordered_map<std::string_view, std::int64_t> _counts;
};

}  // namespace tavelo::serato::report_tracks
