/*
 * Lookup and insertion share one linear probe: an id hashes to a starting slot, then the probe
 * steps on to the id's entry or an empty slot. Slots hold positions in the entry vector. Entries
 * are appended and not removed, so positions survive its growth and the table can be rebuilt from
 * the entries alone.
 */
#include "library/track_map.h"

namespace tavelo::library {
namespace {

constexpr std::int32_t EMPTY = -1;

// TrackKey's own hash is the integer itself for integer ids; spread it over the table's bits.
std::size_t _mixed(const TrackKey& id) {
    std::uint64_t h = static_cast<std::uint64_t>(id.hash());
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
}

}  // namespace

void TrackMap::reserve(std::size_t n) {
    _entries.reserve(n);
    std::size_t cap = 16;
    while (cap < n + n / 2) cap <<= 1;
    if (cap > _slots.size()) _rehash(cap);
}

bool TrackMap::_holds(const Stored& s, const TrackKey& id) const {
    // The kind is compared before the value, so integer 5 and text "5" are different ids.
    if (id.is_int()) return !s.text && s.number == id.as_int();
    return s.text && _texts[static_cast<std::size_t>(s.number)] == id.as_text();
}

TrackKey TrackMap::_key(const Stored& s) const {
    if (!s.text) return s.number;
    return _texts[static_cast<std::size_t>(s.number)];
}

std::size_t TrackMap::_slot(const TrackKey& id) const {
    // The mask works as a modulo because the size is a power of two. The table must not be empty,
    // and the loop ends because try_emplace keeps a third of the slots free.
    const std::size_t mask = _slots.size() - 1;
    std::size_t i = _mixed(id) & mask;
    while (_slots[i] != EMPTY && !_holds(_entries[static_cast<std::size_t>(_slots[i])], id))
        i = (i + 1) & mask;
    return i;
}

void TrackMap::_rehash(std::size_t capacity) {
    _slots.assign(capacity, EMPTY);
    for (std::size_t e = 0; e < _entries.size(); ++e)
        _slots[_slot(_key(_entries[e]))] = static_cast<std::int32_t>(e);
}

const std::shared_ptr<EngineTrack>* TrackMap::find(const TrackKey& id) const {
    if (_slots.empty()) return nullptr;
    const std::int32_t e = _slots[_slot(id)];
    // The pointer leads into _entries, so adding an id may invalidate it.
    return e == EMPTY ? nullptr : &_entries[static_cast<std::size_t>(e)].track;
}

bool TrackMap::try_emplace(const TrackKey& id, std::shared_ptr<EngineTrack> track) {
    // Grows before probing, since a rehash would move the slot found. With 16 slots the eleventh
    // entry triggers it: 11 * 3 = 33 > 32.
    if ((_entries.size() + 1) * 3 > _slots.size() * 2)
        _rehash(_slots.empty() ? 16 : _slots.size() * 2);
    const std::size_t s = _slot(id);
    if (_slots[s] != EMPTY) return false;
    _slots[s] = static_cast<std::int32_t>(_entries.size());
    Stored& e = _entries.emplace_back();
    e.track = std::move(track);
    e.text = !id.is_int();
    if (e.text) {
        e.number = static_cast<std::int64_t>(_texts.size());
        _texts.push_back(id.as_text());
    } else {
        e.number = id.as_int();
    }
    return true;
}

void TrackMap::insert_or_assign(const TrackKey& id, std::shared_ptr<EngineTrack> track) {
    if (_slots.empty()) _rehash(16);
    const std::size_t s = _slot(id);
    if (_slots[s] != EMPTY) {
        _entries[static_cast<std::size_t>(_slots[s])].track = std::move(track);
        return;
    }
    try_emplace(id, std::move(track));
}

std::vector<TrackMap::Entry> TrackMap::entries() const {
    std::vector<Entry> out;
    out.reserve(_entries.size());
    for (const Stored& s : _entries) out.emplace_back(_key(s), s.track);
    return out;
}

}  // namespace tavelo::library
