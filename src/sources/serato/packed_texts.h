// PackedTexts: a fixed number of texts of one record, held in one allocation.
//
// A Serato track carries four texts of its own (portable id, album, label, raw key). As four
// std::string they cost 128 bytes in every track and up to four allocations at every library
// build; packed they cost one pointer and one allocation, and none when all are empty.
//
// The allocation holds the N lengths as 32-bit numbers, then the texts' bytes one after the
// other, unterminated: every byte is kept, embedded NULs included.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string_view>

namespace tavelo::serato {

template <std::size_t N>
class PackedTexts {
  public:
    PackedTexts() = default;
    PackedTexts(const PackedTexts& o) : _p(o._clone()) {}
    PackedTexts(PackedTexts&& o) noexcept : _p(o._p) { o._p = nullptr; }
    PackedTexts& operator=(const PackedTexts& o) {
        if (this != &o) {
            char* p = o._clone();
            _free();
            _p = p;
        }
        return *this;
    }
    PackedTexts& operator=(PackedTexts&& o) noexcept {
        if (this != &o) {
            _free();
            _p = o._p;
            o._p = nullptr;
        }
        return *this;
    }
    ~PackedTexts() { _free(); }

    std::string_view get(std::size_t i) const {
        if (!_p) return {};
        return {_p + _offset(i), _length(i)};
    }
    // The bytes of text i, to change in place (its length stays).
    std::span<char> bytes(std::size_t i) {
        if (!_p) return {};
        return {_p + _offset(i), _length(i)};
    }

    // Replaces all N texts at once. The views may point into this object's own texts: the new
    // allocation is filled before the old one goes.
    void assign(const std::array<std::string_view, N>& texts) {
        std::size_t total = 0;
        for (const auto& t : texts) {
            if (t.size() > UINT32_MAX) throw std::length_error("text longer than 4 GiB");
            total += t.size();
        }
        char* p = nullptr;
        if (total != 0) {
            p = new char[HEADER + total];
            std::size_t at = HEADER;
            for (std::size_t i = 0; i < N; ++i) {
                const auto n = static_cast<std::uint32_t>(texts[i].size());
                std::memcpy(p + i * sizeof n, &n, sizeof n);
                if (n != 0) std::memcpy(p + at, texts[i].data(), n);
                at += n;
            }
        }
        _free();
        _p = p;
    }
    void set(std::size_t i, std::string_view text) {
        std::array<std::string_view, N> texts;
        for (std::size_t k = 0; k < N; ++k) texts[k] = k == i ? text : get(k);
        assign(texts);
    }

  private:
    static constexpr std::size_t HEADER = N * sizeof(std::uint32_t);

    std::uint32_t _length(std::size_t i) const {
        std::uint32_t n;
        std::memcpy(&n, _p + i * sizeof n, sizeof n);
        return n;
    }
    std::size_t _offset(std::size_t i) const {
        std::size_t at = HEADER;
        for (std::size_t k = 0; k < i; ++k) at += _length(k);
        return at;
    }
    std::size_t _size() const { return _offset(N - 1) + _length(N - 1); }
    char* _clone() const {
        if (!_p) return nullptr;
        const std::size_t n = _size();
        char* p = new char[n];
        std::memcpy(p, _p, n);
        return p;
    }
    void _free() noexcept { delete[] _p; }

    char* _p = nullptr;
};

}  // namespace tavelo::serato
