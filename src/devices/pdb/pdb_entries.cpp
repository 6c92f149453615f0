#include "devices/pdb/pdb_entries.h"

#include <algorithm>
#include <span>
#include <utility>

namespace tavelo::pdb {
namespace {

// Writes one list's track ids to `out` in (entry index, track id) order. Players number a
// list's entries 1 to n and may store them in any order: distinct indexes over a range as long
// as the list go straight to their place, without a sort.
void _order(std::span<const EntryRow> list, std::uint32_t* out, std::vector<std::uint8_t>& taken,
            std::vector<EntryRow>& scratch) {
    auto by_key = [](const EntryRow& a, const EntryRow& b) {
        return std::pair(a.index, a.track) < std::pair(b.index, b.track);
    };
    if (std::is_sorted(list.begin(), list.end(), by_key)) {
        for (const EntryRow& e : list) *out++ = e.track;
        return;
    }
    const auto [lo, hi] =
        std::minmax_element(list.begin(), list.end(),
                            [](const EntryRow& a, const EntryRow& b) { return a.index < b.index; });
    if (std::uint64_t(hi->index) - lo->index + 1 == list.size()) {
        taken.assign(list.size(), 0);
        std::uint8_t repeated = 0;
        for (const EntryRow& e : list) {
            const std::size_t slot = e.index - lo->index;
            repeated |= taken[slot];
            taken[slot] = 1;
            out[slot] = e.track;
        }
        if (!repeated) return;
    }
    scratch.assign(list.begin(), list.end());
    std::sort(scratch.begin(), scratch.end(), by_key);
    for (const EntryRow& e : scratch) *out++ = e.track;
}

}  // namespace

std::vector<ListEntries> group_entries(const std::vector<EntryRow>& entries,
                                       std::vector<std::uint32_t>& ids) {
    // Runs of one list as they lie in the file, put in list order; a list's runs keep theirs.
    struct Run {
        std::uint32_t list;
        std::size_t begin, end;
    };
    std::vector<Run> runs;
    const std::size_t n = entries.size();
    for (std::size_t i = 0; i < n;) {
        const std::uint32_t id = entries[i].list;
        const std::size_t begin = i;
        while (i < n && entries[i].list == id) ++i;
        runs.push_back({id, begin, i});
    }
    std::stable_sort(runs.begin(), runs.end(),
                     [](const Run& a, const Run& b) { return a.list < b.list; });
    std::vector<ListEntries> out;
    const std::size_t base = ids.size();
    ids.resize(base + entries.size());
    std::vector<EntryRow> joined, scratch;
    std::vector<std::uint8_t> taken;
    std::size_t at = base;
    for (std::size_t r = 0; r < runs.size();) {
        const std::uint32_t id = runs[r].list;
        std::span<const EntryRow> list(entries.data() + runs[r].begin, runs[r].end - runs[r].begin);
        if (r + 1 < runs.size() && runs[r + 1].list == id) {
            joined.clear();
            for (; r < runs.size() && runs[r].list == id; ++r)
                joined.insert(joined.end(), entries.begin() + runs[r].begin,
                              entries.begin() + runs[r].end);
            list = joined;
        } else {
            ++r;
        }
        _order(list, ids.data() + at, taken, scratch);
        out.push_back({id, at, list.size()});
        at += list.size();
    }
    return out;
}

}  // namespace tavelo::pdb
