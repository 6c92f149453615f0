// Keys, tempos and track identities. Every reader calls these once per track while a library
// loads, so the common ASCII case never touches ICU and scratch buffers are reused per thread.
#include "library/normalize.h"

// Identities are two SHA-256 digests of short texts per track, at every library load. OpenSSL's
// direct SHA-256 calls cost half of what the provider-dispatched EVP calls cost for texts this
// short; OpenSSL 3 still ships them but marks them deprecated unless an older API level is named.
#define OPENSSL_API_COMPAT 0x10100000L
#include <openssl/sha.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "library/unicode_text.h"

namespace tavelo::library {
namespace {

struct KeySpelling {
    std::string_view spelling;
    std::string_view code;
};

constexpr std::array<KeySpelling, 17> CAMELOT_MINOR{{
    {"abm", "1A"},
    {"g#m", "1A"},
    {"ebm", "2A"},
    {"d#m", "2A"},
    {"bbm", "3A"},
    {"a#m", "3A"},
    {"fm", "4A"},
    {"cm", "5A"},
    {"gm", "6A"},
    {"dm", "7A"},
    {"am", "8A"},
    {"em", "9A"},
    {"bm", "10A"},
    {"f#m", "11A"},
    {"gbm", "11A"},
    {"dbm", "12A"},
    {"c#m", "12A"},
}};

constexpr std::array<KeySpelling, 18> CAMELOT_MAJOR{{
    {"b", "1B"},
    {"cb", "1B"},
    {"f#", "2B"},
    {"gb", "2B"},
    {"db", "3B"},
    {"c#", "3B"},
    {"ab", "4B"},
    {"g#", "4B"},
    {"eb", "5B"},
    {"d#", "5B"},
    {"bb", "6B"},
    {"a#", "6B"},
    {"f", "7B"},
    {"c", "8B"},
    {"g", "9B"},
    {"d", "10B"},
    {"a", "11B"},
    {"e", "12B"},
}};

constexpr std::array<std::string_view, 22> SLOW_GENRES{
    "hip hop", "hip-hop",   "hiphop",  "rap",   "r&b",       "rnb",      "soul",     "reggae",
    "dub",     "downtempo", "ambient", "lo-fi", "lofi",      "trip hop", "trip-hop", "jazz",
    "blues",   "gospel",    "country", "folk",  "classical", "spoken",
};

template <std::size_t N>
std::optional<std::string> _lookup(const std::array<KeySpelling, N>& table, std::string_view k) {
    for (const auto& e : table)
        if (e.spelling == k) return std::string(e.code);
    return std::nullopt;
}

const icu::Normalizer2& _nfkc() {
    static const icu::Normalizer2* n = [] {
        UErrorCode st = U_ZERO_ERROR;
        const icu::Normalizer2* p = icu::Normalizer2::getNFKCInstance(st);
        if (U_FAILURE(st)) throw std::runtime_error("ICU NFKC data is not available");
        return p;
    }();
    return *n;
}

const icu::Normalizer2& _nfkd() {
    static const icu::Normalizer2* n = [] {
        UErrorCode st = U_ZERO_ERROR;
        const icu::Normalizer2* p = icu::Normalizer2::getNFKDInstance(st);
        if (U_FAILURE(st)) throw std::runtime_error("ICU NFKD data is not available");
        return p;
    }();
    return *n;
}

// The code points of a key text that is not ASCII: the sharp and flat signs spelled "#" and "b",
// NFKC, spaces removed.
void _key_code_points(std::string_view s, std::u32string& out) {
    icu::UnicodeString u = detail::to_icu(s);
    u.findAndReplace(icu::UnicodeString(static_cast<UChar32>(0x266F)), u"#");
    u.findAndReplace(icu::UnicodeString(static_cast<UChar32>(0x266D)), u"b");
    u.findAndReplace(icu::UnicodeString(static_cast<UChar32>(0x2212)), u"-");
    UErrorCode st = U_ZERO_ERROR;
    icu::UnicodeString n = _nfkc().normalize(u, st);
    if (U_FAILURE(st)) n = u;
    for (int32_t i = 0; i < n.length();) {
        UChar32 c = n.char32At(i);
        i += U16_LENGTH(c);
        if (c != U' ') out.push_back(static_cast<char32_t>(c));
    }
}

bool _is_digit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

// Camelot ("8A") and Open Key ("1m") notations: one or two digits, optional whitespace, one
// letter. Returns false when the text has neither shape; otherwise `out` holds the result, which
// is absent for a number outside 1..12.
bool _numbered_key(const std::u32string& k, std::optional<std::string>& out) {
    std::size_t i = 0;
    int n = 0;
    while (i < k.size() && i < 2 && _is_digit(k[i])) n = n * 10 + u_charDigitValue(k[i++]);
    if (i == 0 || k.size() < i + 1) return false;
    std::size_t last = k.size() - 1;
    for (std::size_t j = i; j < last; ++j)
        if (!detail::is_space(static_cast<int>(k[j]))) return false;
    char32_t letter = k[last];
    bool camelot = letter == U'a' || letter == U'b' || letter == U'A' || letter == U'B';
    bool openkey = letter == U'm' || letter == U'd' || letter == U'M' || letter == U'D';
    if (!camelot && !openkey) return false;
    out.reset();
    if (n < 1 || n > 12) return true;
    if (camelot) {
        out = std::to_string(n) + (letter == U'a' || letter == U'A' ? "A" : "B");
    } else {
        bool minor = letter == U'm' || letter == U'M';
        out = std::to_string((n + 6) % 12 + 1) + (minor ? "A" : "B");
    }
    return true;
}

bool _ends_with(std::string_view s, std::string_view suffix) {
    return s.size() > suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Key names with their mode spelled out or shortened ("abminor", "f#maj", "cm"), spaces already
// removed. The tables are ASCII and lower-casing cannot turn anything NFKC leaves behind into
// ASCII, so text with any other character matches nothing.
std::optional<std::string> _spelled_key(const std::u32string& k) {
    std::string t;
    t.reserve(k.size());
    for (char32_t c : k) {
        if (c >= 0x80) return std::nullopt;
        t.push_back(static_cast<char>(c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c));
    }
    for (std::string_view suf : {"minor", "min", "m"}) {
        if (!_ends_with(t, suf)) continue;
        std::string root = t.substr(0, t.size() - suf.size());
        if (auto c = _lookup(CAMELOT_MINOR, root)) return c;
        if (auto c = _lookup(CAMELOT_MINOR, root + "m")) return c;
        break;
    }
    if (auto c = _lookup(CAMELOT_MINOR, t)) return c;
    for (std::string_view suf : {"major", "maj"}) {
        if (!_ends_with(t, suf)) continue;
        if (auto c = _lookup(CAMELOT_MAJOR, t.substr(0, t.size() - suf.size()))) return c;
    }
    return _lookup(CAMELOT_MAJOR, t);
}

bool _is_slow_genre(std::optional<std::string_view> genre) {
    if (!genre || genre->empty()) return false;
    std::string low = detail::to_lower(*genre);
    for (std::string_view g : SLOW_GENRES)
        if (low.find(g) != std::string::npos) return true;
    return false;
}

// Appends `text` normalised for identity: NFKD, full case folding, whitespace trimmed and runs
// collapsed to one space.
void _norm_text_into(std::string_view text, std::string& out) {
    bool pending_space = false;
    std::size_t start = out.size();
    auto put_space = [&] { pending_space = out.size() > start; };
    if (detail::is_ascii(text)) {
        for (char c : text) {
            if (detail::is_ascii_space(c)) {
                put_space();
                continue;
            }
            if (pending_space) out.push_back(' ');
            pending_space = false;
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
        return;
    }
    UErrorCode st = U_ZERO_ERROR;
    icu::UnicodeString u = _nfkd().normalize(detail::to_icu(text), st);
    if (U_FAILURE(st)) u = detail::to_icu(text);
    u.foldCase(U_FOLD_CASE_DEFAULT);
    for (int32_t i = 0; i < u.length();) {
        UChar32 c = u.char32At(i);
        i += U16_LENGTH(c);
        if (detail::is_space(c)) {
            put_space();
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        if (U_IS_SURROGATE(c)) c = 0xFFFD;
        char buf[4];
        int32_t len = 0;
        U8_APPEND_UNSAFE(buf, len, c);
        out.append(buf, static_cast<std::size_t>(len));
    }
}

// The first 16 bytes of SHA-256 over `text`.
IdentityDigest _digest(std::string_view text) {
    const auto digest = sha256(text);
    IdentityDigest out;
    std::copy(digest.begin(), digest.begin() + out.size(), out.begin());
    return out;
}

// The duration bucket of a track identity: floor(duration / 5), empty for none or 0.
std::string _bucket_of(std::optional<long long> duration_s) {
    if (!duration_s || *duration_s == 0) return {};
    long long d = *duration_s;
    long long q = d / DURATION_BUCKET_S;
    if (d % DURATION_BUCKET_S != 0 && d < 0) --q;  // floor, not truncation
    return std::to_string(q);
}

// The normalised artist and title joined by U+001F, the text both identities begin with.
const std::string& _identity_text(std::string_view artist, std::string_view title) {
    thread_local std::string text;
    text.clear();
    _norm_text_into(artist, text);
    text.push_back('\x1f');
    _norm_text_into(title, text);
    return text;
}

// The digest of `text` followed by U+001F and the duration bucket.
IdentityDigest _with_bucket(const std::string& text, std::optional<long long> duration_s) {
    thread_local std::string full;
    full.assign(text).push_back('\x1f');
    full += _bucket_of(duration_s);
    return _digest(full);
}

}  // namespace

std::optional<std::string> normalize_key(std::optional<std::string_view> raw) {
    if (!raw) return std::nullopt;
    std::string_view s = detail::trim(*raw);
    if (s.empty()) return std::nullopt;
    thread_local std::u32string k;
    k.clear();
    if (detail::is_ascii(s)) {
        for (char c : s)
            if (c != ' ') k.push_back(static_cast<char32_t>(c));
    } else {
        _key_code_points(s, k);
    }
    std::optional<std::string> numbered;
    if (_numbered_key(k, numbered)) return numbered;
    return _spelled_key(k);
}

std::optional<std::int64_t> whole_number(double v) {
    const double r = std::nearbyint(v);
    // -2^63 is a double exactly; 2^63 is the first double past the top.
    constexpr double LOW = -9223372036854775808.0, PAST_TOP = 9223372036854775808.0;
    if (!(r >= LOW && r < PAST_TOP)) return std::nullopt;
    return static_cast<std::int64_t>(r);
}

double round_bpm(double bpm) {
    if (!std::isfinite(bpm)) return bpm;
    // Away from an exact half the nearest hundredth is unambiguous and n / 100.0 is the double
    // nearest to it; near a half, let the correctly rounded decimal conversion decide, as it
    // rounds the exact binary value.
    if (std::fabs(bpm) < 1e6) {
        double y = bpm * 100.0;
        double frac = y - std::floor(y);
        if (std::fabs(frac - 0.5) > 1e-6) return std::round(y) / 100.0;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", bpm);
    return std::strtod(buf, nullptr);
}

BpmReading normalize_bpm(std::optional<double> bpm, std::optional<std::string_view> genre,
                         std::optional<long long> duration_s, double low, double high) {
    // Infinity is no tempo either: folding cannot bring it into the band.
    if (!bpm || !std::isfinite(*bpm) || *bpm <= 0) return {};
    const double t = *bpm;
    if (duration_s && *duration_s < MIN_TRACK_SECONDS) return {round_bpm(t), std::nullopt, false};
    if (low <= t && t <= high) {
        std::optional<double> alt;
        if (t <= high / 2)
            alt = round_bpm(t * 2);
        else if (t >= 2 * low)
            alt = round_bpm(t / 2);
        return {round_bpm(t), alt, false};
    }
    double v = t;
    int steps = 0;
    while (v < low && steps < 4) {
        v *= 2;
        ++steps;
    }
    while (v > high && steps < 8) {
        v /= 2;
        ++steps;
    }
    if (low <= v && v <= high) {
        if (t < low && _is_slow_genre(genre)) return {round_bpm(t), round_bpm(v), true};
        return {round_bpm(v), round_bpm(t), true};
    }
    return {round_bpm(t), std::nullopt, false};
}

std::string norm_text(std::optional<std::string_view> text) {
    std::string out;
    if (text) _norm_text_into(*text, out);
    return out;
}

std::string identity_hex(const IdentityDigest& d) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(32, '0');
    for (std::size_t i = 0; i < 16; ++i) {
        out[2 * i] = hex[d[i] >> 4];
        out[2 * i + 1] = hex[d[i] & 0xF];
    }
    return out;
}

std::optional<IdentityDigest> parse_identity(std::string_view hex) {
    if (hex.size() != 32) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    IdentityDigest d;
    for (std::size_t i = 0; i < 16; ++i) {
        const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        d[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return d;
}

std::string make_match_key(std::string_view artist, std::string_view title) {
    return identity_hex(_digest(_identity_text(artist, title)));
}

std::string make_track_id(std::string_view artist, std::string_view title,
                          std::optional<long long> duration_s) {
    return identity_hex(_with_bucket(_identity_text(artist, title), duration_s));
}

std::array<std::uint8_t, 32> sha256(std::string_view text) {
    SHA256_CTX ctx;
    std::array<std::uint8_t, 32> digest{};
    const bool ok = SHA256_Init(&ctx) == 1 && SHA256_Update(&ctx, text.data(), text.size()) == 1 &&
                    SHA256_Final(digest.data(), &ctx) == 1;
    if (!ok) throw std::runtime_error("SHA-256 digest failed");
    return digest;
}

TrackIdentities make_identities(std::string_view artist, std::string_view title,
                                std::optional<long long> duration_s) {
    const std::string& text = _identity_text(artist, title);
    return {_with_bucket(text, duration_s), _digest(text)};
}

std::string display_of(std::string_view artist, std::string_view title) {
    if (artist.empty()) return std::string(title);
    std::string out;
    out.reserve(artist.size() + 3 + title.size());
    out.append(artist).append(" - ").append(title);
    return out;
}

}  // namespace tavelo::library
