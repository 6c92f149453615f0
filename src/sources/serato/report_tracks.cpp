/*
 * Groups tracks by identity, starts a second read beside the caller's, and counts texts. Results
 * hold pointers and views instead of copies, so the tracks and texts behind them must outlive
 * them. Orderings are fixed by explicit sorts, never by hash order.
 */
#include "sources/serato/report_tracks.h"

#include <algorithm>

namespace tavelo::serato::report_tracks {

// Sorting (identity, position) pairs puts each identity's tracks side by side in read order,
// without a map keyed by the identity's text.
IdentityGroups group_by_identity(const Tracks& tracks) {
    std::vector<std::pair<library::IdentityDigest, std::uint32_t>> ids;
    ids.reserve(tracks.size());
    for (std::size_t i = 0; i < tracks.size(); ++i)
        ids.emplace_back(library::identities_of(*tracks[i]).track_id,
                         static_cast<std::uint32_t>(i));
    std::sort(ids.begin(), ids.end());
    IdentityGroups out;
    std::vector<std::pair<std::uint32_t, std::size_t>> firsts;  // first position, group
    for (std::size_t i = 0; i < ids.size();) {
        std::size_t j = i + 1;
        while (j < ids.size() && ids[j].first == ids[i].first) ++j;
        ++out.unique;
        if (j - i > 1) {
            // Groups arise in digest order, so each one's first position is kept to restore read
            // order: groups first seen at 1 and 0 give pairs (1,0) and (0,1), which sort to put
            // the second group first.
            firsts.emplace_back(ids[i].second, out.collisions.size());
            auto& group = out.collisions.emplace_back();
            for (std::size_t k = i; k < j; ++k) group.push_back(tracks[ids[k].second].get());
        }
        i = j;
    }
    std::sort(firsts.begin(), firsts.end());
    std::vector<std::vector<const Track*>> ordered;
    ordered.reserve(firsts.size());
    for (const auto& [first, g] : firsts) ordered.push_back(std::move(out.collisions[g]));
    out.collisions = std::move(ordered);
    return out;
}

std::future<Tracks> read_aside(SeratoLibrary& lib, const TrackQuery& q) {
    // Deferred work runs in the thread that calls get() or wait(), and lib is captured by
    // reference, so it must outlive the future.
    if (!lib.locations().empty())
        return std::async(std::launch::deferred, [&lib, q] { return lib.track_ptrs(q); });
    return std::async(std::launch::async,
                      [path = lib.path(), q] { return SeratoLibrary::open(path).track_ptrs(q); });
}

void TextCounter::add(std::string_view v) { ++_counts[v]; }

Counts TextCounter::most_common() const {
    Counts out(_counts.begin(), _counts.end());
    std::sort(out.begin(), out.end());
    // Being stable, this second sort keeps the ascending text order among equal counts.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

}  // namespace tavelo::serato::report_tracks
