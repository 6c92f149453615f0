// Building blocks of the demo library: a small deterministic random generator, invented names,
// genres with their tempo ranges, and key spellings in several notations.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tavelo::serato::demo {

// splitmix64: the same sequence on every platform, unlike the standard distributions.
class Rng {
  public:
    explicit Rng(std::uint64_t seed) : _s(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (_s += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // 0 <= v < n
    std::int64_t below(std::int64_t n) {
        return n <= 0 ? 0 : static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(n));
    }
    std::int64_t between(std::int64_t lo, std::int64_t hi) { return lo + below(hi - lo + 1); }
    bool chance(int per_thousand) { return below(1000) < per_thousand; }
    template <class T>
    const T& pick(const std::vector<T>& v) {
        return v[static_cast<std::size_t>(below(static_cast<std::int64_t>(v.size())))];
    }

  private:
    std::uint64_t _s;
};

struct Genre {
    std::string name;
    int bpm_lo;
    int bpm_hi;
    int weight;
    bool four_to_floor;  // half-time readings happen for these
};
const std::vector<Genre>& genres();
const Genre& pick_genre(Rng& rng);

std::string invent_artist(Rng& rng);
std::string invent_title(Rng& rng);

// Key index 0..23: Camelot number (index % 12) + 1, minor ("A") for index < 12.
std::string camelot_text(int key_index);
// The key written in a notation picked at random (Camelot, Open Key, musical), or empty.
std::string key_spelling(int key_index, Rng& rng);
// Keys a DJ mixes into from `key_index`: same, one step around the wheel, relative major/minor.
bool keys_compatible(int a, int b);

}  // namespace tavelo::serato::demo
