// DigestMap: a map from a track identity digest to a value, for the lookups that cover a whole
// library (identity to local id). Entries sit in one vector in the order they were first added,
// with an open-addressing table of entry indices over them, so a library of 100,000 tracks costs
// two allocations rather than one per entry. SHA-256 output is uniform, so the digest's leading
// bytes serve as the hash. Not thread-safe on its own.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "library/normalize.h"

namespace tavelo::library {

template <class V>
class DigestMap {
  public:
    void reserve(std::size_t n) {
        _entries.reserve(n);
        std::size_t cap = 16;
        while (cap < n + n / 2) cap <<= 1;
        if (cap > _slots.size()) _rehash(cap);
    }
    std::size_t size() const { return _entries.size(); }

    // The value stored for `d`, or null.
    const V* find(const IdentityDigest& d) const {
        if (_slots.empty()) return nullptr;
        const std::int32_t e = _slots[_slot(d)];
        return e < 0 ? nullptr : &_entries[static_cast<std::size_t>(e)].second;
    }
    // Stores `value` for `d` unless `d` is held; true when it was stored.
    bool try_emplace(const IdentityDigest& d, V value) {
        if ((_entries.size() + 1) * 3 > _slots.size() * 2)
            _rehash(_slots.empty() ? 16 : _slots.size() * 2);
        const std::size_t s = _slot(d);
        if (_slots[s] >= 0) return false;
        _slots[s] = static_cast<std::int32_t>(_entries.size());
        _entries.emplace_back(d, std::move(value));
        return true;
    }

  private:
    std::size_t _slot(const IdentityDigest& d) const {
        const std::size_t mask = _slots.size() - 1;
        const std::size_t hash = IdentityDigestHash{}(d);
        std::size_t i = hash & mask;
        while (_slots[i] >= 0 && _entries[static_cast<std::size_t>(_slots[i])].first != d)
            i = (i + 1) & mask;
        return i;
    }
    void _rehash(std::size_t capacity) {
        _slots.assign(capacity, -1);
        for (std::size_t e = 0; e < _entries.size(); ++e)
            _slots[_slot(_entries[e].first)] = static_cast<std::int32_t>(e);
    }

    std::vector<std::pair<IdentityDigest, V>> _entries;
    std::vector<std::int32_t> _slots;  // entry index, -1 when empty; size a power of two
};

}  // namespace tavelo::library
