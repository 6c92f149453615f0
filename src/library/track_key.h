// The source's own key for a track: an integer (Serato asset number, rekordbox content ID) or a
// text (djay UUID, composite keys). Integers and texts never compare equal, even when the text
// spells the number; text() gives the form sent to the pages.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

namespace tavelo::library {

class TrackKey {
  public:
    TrackKey() : _v(std::int64_t{0}) {}
    TrackKey(std::int64_t v) : _v(v) {}              // NOLINT: implicit on purpose
    TrackKey(int v) : _v(std::int64_t{v}) {}         // NOLINT
    TrackKey(std::string v) : _v(std::move(v)) {}    // NOLINT
    TrackKey(const char* v) : _v(std::string(v)) {}  // NOLINT

    bool is_int() const { return std::holds_alternative<std::int64_t>(_v); }
    std::int64_t as_int() const { return std::get<std::int64_t>(_v); }
    const std::string& as_text() const { return std::get<std::string>(_v); }
    std::string text() const { return is_int() ? std::to_string(as_int()) : as_text(); }

    bool operator==(const TrackKey& o) const { return _v == o._v; }
    bool operator!=(const TrackKey& o) const { return !(_v == o._v); }
    bool operator<(const TrackKey& o) const { return _v < o._v; }
    std::size_t hash() const {
        return is_int() ? std::hash<std::int64_t>{}(as_int()) * 31u + 1u
                        : std::hash<std::string>{}(as_text());
    }

  private:
    std::variant<std::int64_t, std::string> _v;
};

struct TrackKeyHash {
    std::size_t operator()(const TrackKey& k) const { return k.hash(); }
};

}  // namespace tavelo::library

template <>
struct std::hash<tavelo::library::TrackKey> {
    std::size_t operator()(const tavelo::library::TrackKey& k) const { return k.hash(); }
};
