// TrackMap: the library's map from a source's own track id to the track.
//
// A library of 100,000 tracks builds it at every start, and a node per entry would cost as many
// allocations; this map keeps its entries in one vector, in the order they were first added, and
// an open-addressing table of entry indices over them. An entry keeps an integer id in place and
// a text id as an index into a list of its own, so that entries stay small and a probe reads no
// track. Not thread-safe on its own (the library guards it).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "library/track_key.h"

namespace tavelo::library {

struct EngineTrack;

class TrackMap {
  public:
    using Entry = std::pair<TrackKey, std::shared_ptr<EngineTrack>>;

    void reserve(std::size_t n);
    std::size_t size() const { return _entries.size(); }
    // The track stored under `id`, or null.
    const std::shared_ptr<EngineTrack>* find(const TrackKey& id) const;
    // Stores `track` under `id` unless the id is held; true when it was stored.
    bool try_emplace(const TrackKey& id, std::shared_ptr<EngineTrack> track);
    // Stores `track` under `id`, replacing what the id held.
    void insert_or_assign(const TrackKey& id, std::shared_ptr<EngineTrack> track);
    // Every id with its track, in the order the ids were first added.
    std::vector<Entry> entries() const;

  private:
    struct Stored {
        std::shared_ptr<EngineTrack> track;
        std::int64_t number = 0;  // the integer id, or the index of the text id in _texts
        bool text = false;
    };
    bool _holds(const Stored& s, const TrackKey& id) const;
    TrackKey _key(const Stored& s) const;
    // The slot holding `id`'s entry, or the empty slot where it would go.
    std::size_t _slot(const TrackKey& id) const;
    void _rehash(std::size_t capacity);

    std::vector<Stored> _entries;
    std::vector<std::string> _texts;   // the text ids, in the order they were added
    std::vector<std::int32_t> _slots;  // entry index, -1 when empty; size a power of two
};

}  // namespace tavelo::library
