// IdList: a short list of integer ids that holds one id without an allocation.
//
// Nearly every Serato track is a single copy on a single drive, so its merged asset ids and its
// locations are lists of one; a std::vector would cost each track two allocations at every
// library build. An IdList keeps one id inline and moves to the heap from the second. It is
// 16 bytes, compares equal to a std::vector holding the same ids, and reads as a span.
#pragma once
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace tavelo::serato {

class IdList {
  public:
    using value_type = std::int64_t;
    using iterator = std::int64_t*;
    using const_iterator = const std::int64_t*;

    IdList() = default;
    IdList(std::initializer_list<std::int64_t> ids) { _assign(ids.begin(), ids.size()); }
    explicit IdList(const std::vector<std::int64_t>& ids) { _assign(ids.data(), ids.size()); }
    IdList(const IdList& o) { _assign(o.data(), o.size()); }
    IdList(IdList&& o) noexcept { _take(o); }
    IdList& operator=(const IdList& o) {
        if (this != &o) {
            IdList copy(o);
            *this = std::move(copy);
        }
        return *this;
    }
    IdList& operator=(IdList&& o) noexcept {
        if (this != &o) {
            _free();
            _take(o);
        }
        return *this;
    }
    ~IdList() { _free(); }

    std::size_t size() const { return _size; }
    bool empty() const { return _size == 0; }
    const std::int64_t* data() const { return _cap == 1 ? &_one : _many; }
    std::int64_t* data() { return _cap == 1 ? &_one : _many; }
    const_iterator begin() const { return data(); }
    const_iterator end() const { return data() + _size; }
    iterator begin() { return data(); }
    iterator end() { return data() + _size; }
    std::int64_t operator[](std::size_t i) const { return data()[i]; }

    void clear() { _size = 0; }
    void push_back(std::int64_t id) {
        if (_size == _cap) _grow(_cap * 2);
        data()[_size++] = id;
    }

    operator std::span<const std::int64_t>() const { return {data(), _size}; }  // NOLINT

    friend bool operator==(const IdList& a, const IdList& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const IdList& a, const std::vector<std::int64_t>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

  private:
    void _assign(const std::int64_t* ids, std::size_t n) {
        if (n > _cap) _grow(static_cast<std::uint32_t>(n));
        std::copy(ids, ids + n, data());
        _size = static_cast<std::uint32_t>(n);
    }
    void _grow(std::uint32_t cap) {
        auto* many = new std::int64_t[cap];
        std::copy(begin(), end(), many);
        _free();
        _many = many;
        _cap = cap;
    }
    void _free() noexcept {
        if (_cap > 1) delete[] _many;
        _cap = 1;
    }
    void _take(IdList& o) noexcept {
        _size = o._size;
        _cap = o._cap;
        if (_cap == 1)
            _one = o._one;
        else
            _many = o._many;
        o._size = 0;
        o._cap = 1;
    }

    std::uint32_t _size = 0;
    std::uint32_t _cap = 1;  // 1: the id is held inline in _one
    union {
        std::int64_t _one = 0;
        std::int64_t* _many;
    };
};

}  // namespace tavelo::serato
