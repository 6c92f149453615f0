#include "sources/djay/djay_blob.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <type_traits>

#include "core/bytes.h"

namespace tavelo::djay {

namespace {

template <class T>
std::optional<T> _read_le(core::ByteReader& r) {
    if constexpr (std::is_same_v<T, double>) return r.f64_le();
    if constexpr (std::is_same_v<T, float>) return r.f32_le();
    if constexpr (std::is_same_v<T, std::int16_t>) return r.i16_le();
    if constexpr (std::is_same_v<T, std::uint32_t>) return r.u32_le();
}

// A reader over the bytes before a marker at `p`, standing `distance` bytes before it; absent
// when that lies before the blob's start. A value read through it can only end at the marker.
std::optional<core::ByteReader> _before_marker(Bytes blob, std::size_t p, std::size_t distance) {
    core::ByteReader r(blob.first(std::min(p, blob.size())));
    if (distance > p || !r.seek(p - distance)) return std::nullopt;
    return r;
}

}  // namespace

std::vector<std::string_view> blob_strings(Bytes blob) {
    std::vector<std::string_view> out;
    out.reserve(16);
    const std::size_t n = blob.size();
    std::size_t i = 0;
    while (i < n) {
        if (blob[i] != STRING_TAG) {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < n && blob[j] != STRING_END && blob[j] != STRING_TAG) ++j;
        if (j >= n) break;  // no terminator before the end: no further string can match
        if (blob[j] == STRING_TAG) {
            i = j;  // a new candidate starts here
            continue;
        }
        if (j > i + 1)
            out.emplace_back(reinterpret_cast<const char*>(blob.data() + i + 1), j - i - 1);
        i = j + 1;
    }
    return out;
}

std::optional<std::string> value_before(const std::vector<std::string_view>& strings,
                                        std::string_view name) {
    auto it = std::find(strings.begin(), strings.end(), name);
    if (it == strings.end() || it == strings.begin()) return std::nullopt;
    return decode_utf8(*(it - 1));
}

std::optional<std::size_t> find_marker(Bytes blob, std::string_view name) {
    // The first 0x08 <name> 0x00: each place the name's bytes occur, checked for its frame.
    const auto* begin = reinterpret_cast<const char*>(blob.data());
    const std::string_view text(begin, blob.size());
    if (name.empty()) return std::nullopt;
    for (std::size_t at = text.find(name, 1); at != std::string_view::npos;
         at = text.find(name, at + 1)) {
        const std::size_t end = at + name.size();
        if (end >= text.size()) break;
        if (blob[at - 1] == STRING_TAG && blob[end] == STRING_END) return at - 1;
    }
    return std::nullopt;
}

namespace {

// The number of type T whose tag stands `distance` bytes before the marker at `p`, with only
// zero bytes between tag and value (see the layout in the header); absent otherwise.
template <class T>
std::optional<T> _aligned_value(Bytes blob, std::size_t p, std::uint8_t tag, std::size_t distance) {
    auto r = _before_marker(blob, p, distance);
    if (!r || r->u8() != tag) return std::nullopt;
    while (r->remaining() > sizeof(T))
        if (r->u8() != 0) return std::nullopt;
    return _read_le<T>(*r);
}

// The value of the nearest tag that fits, among the distances the alignment allows.
template <class T>
std::optional<double> _number_before(Bytes blob, std::string_view name, std::uint8_t tag) {
    auto p = find_marker(blob, name);
    if (!p) return std::nullopt;
    for (std::size_t d = sizeof(T) + 1; d <= 2 * sizeof(T); ++d) {
        if (auto v = _aligned_value<T>(blob, *p, tag, d)) return static_cast<double>(*v);
        if constexpr (std::is_same_v<T, double>) {
            // The unaligned form: the tag, two bytes of any value, the double.
            auto r = _before_marker(blob, *p, d);
            if (d == FLOAT64_TAG_DISTANCE && r && r->u8() == tag && r->skip(2)) return r->f64_le();
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<double> float64_before(Bytes blob, std::string_view name) {
    return _number_before<double>(blob, name, FLOAT64_TAG);
}

std::optional<double> float32_before(Bytes blob, std::string_view name) {
    return _number_before<float>(blob, name, FLOAT32_TAG);
}

std::optional<double> number_before(Bytes blob, std::string_view name) {
    if (auto d = float64_before(blob, name)) return d;
    return float32_before(blob, name);
}

std::optional<int> key_signature_index(Bytes blob) {
    auto p = find_marker(blob, "keySignatureIndex");
    if (!p) return std::nullopt;
    for (std::size_t d : {3, 4})
        if (auto v = _aligned_value<std::int16_t>(blob, *p, INT16_TAG, d)) return *v;
    return std::nullopt;
}

std::optional<double> start_time(Bytes blob) {
    auto p = find_marker(blob, "startTime");
    if (!p) return std::nullopt;
    auto r = _before_marker(blob, *p, sizeof(double));
    return r ? r->f64_le() : std::nullopt;
}

std::optional<std::size_t> array_element_count(Bytes blob, std::string_view name, int max_n) {
    auto marker = find_marker(blob, name);
    if (!marker) return std::nullopt;
    for (std::size_t n = 0; n <= static_cast<std::size_t>(std::max(max_n, 0)); ++n) {
        auto r = _before_marker(blob, *marker, UUID_ARRAY_HEADER_LEN + UUID_ARRAY_ELEM_LEN * n);
        if (!r) break;
        if (r->u8() != UUID_ARRAY_TAG || !r->skip(3) || r->u32_le() != n) continue;
        bool fits = true;
        for (std::size_t k = 0; k < n && fits; ++k)
            fits =
                r->u8() == STRING_TAG && r->skip(UUID_ARRAY_ELEM_LEN - 2) && r->u8() == STRING_END;
        if (fits) return n;  // the last element ends at the marker: the reader ends there
    }
    return std::nullopt;
}

std::string decode_utf8(std::string_view raw) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(raw.data());
    const auto n = static_cast<std::int32_t>(raw.size());
    if (std::all_of(p, p + n, [](std::uint8_t c) { return c < 0x80; })) return std::string(raw);
    std::string out;
    out.reserve(raw.size());
    std::int32_t i = 0;
    while (i < n) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(raw.data() + start, static_cast<std::size_t>(i - start));
        }
    }
    return out;
}

bool is_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

}  // namespace tavelo::djay
