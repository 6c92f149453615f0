// Shared, pure rules that turn raw library values into the common vocabulary: Camelot keys,
// tempos with their half/double-time alternative, the two track identities, and crate
// categories. No state, no input/output; patterns and tables are built once and shared, so every
// function is safe to call from any thread.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavelo::library {

inline constexpr int DURATION_BUCKET_S = 5;
inline constexpr int MIN_TRACK_SECONDS = 60;
inline constexpr double BPM_LOW = 88.0;
inline constexpr double BPM_HIGH = 200.0;

// Crate categories.
inline constexpr std::string_view CRATE_POOL = "pool";
inline constexpr std::string_view CRATE_DATED_GIG = "dated_gig";
inline constexpr std::string_view CRATE_BPM_RANGE = "bpm_range";
inline constexpr std::string_view CRATE_GENRE = "genre";
inline constexpr std::string_view CRATE_BULK = "bulk";
inline constexpr std::string_view CRATE_CANDIDATE_SET = "candidate_set";
inline constexpr std::string_view CRATE_OTHER = "other";

// The categories whose crates count as curated ("trusted").
inline constexpr std::array<std::string_view, 2> CURATED_CRATE_KINDS{CRATE_DATED_GIG,
                                                                     CRATE_CANDIDATE_SET};

// "dated_gig" and "candidate_set".
bool is_curated_category(std::string_view category);

// Camelot code ("1A".."12B") of any key notation, or absent.
std::optional<std::string> normalize_key(std::optional<std::string_view> raw);

struct BpmReading {
    std::optional<double> bpm;
    std::optional<double> bpm_alt;
    bool ambiguous = false;
    bool operator==(const BpmReading&) const = default;
};
BpmReading normalize_bpm(std::optional<double> bpm, std::optional<std::string_view> genre = {},
                         std::optional<long long> duration_s = {}, double low = BPM_LOW,
                         double high = BPM_HIGH);

// Tempo rounded to two decimals, as every reader stores it.
double round_bpm(double bpm);

// The nearest whole number, exact halves to the even one; absent for NaN and for anything outside
// the range of int64. Numbers in other programs' files may be anything, and converting one out
// of range is undefined behaviour.
std::optional<std::int64_t> whole_number(double v);

// NFKD, full case folding, trimmed, inner whitespace runs collapsed to one space.
std::string norm_text(std::optional<std::string_view> text);
std::string make_match_key(std::string_view artist, std::string_view title);
std::string make_track_id(std::string_view artist, std::string_view title,
                          std::optional<long long> duration_s);

// An identity in binary: the 16 bytes whose hex form make_track_id / make_match_key return.
using IdentityDigest = std::array<std::uint8_t, 16>;
// SHA-256 of `text`, through OpenSSL's direct calls: the one-shot and EVP calls look the digest
// up in OpenSSL's shared tables on every call, under a lock all threads take, which costs more
// than hashing a short text and stalls threads that hash many at once.
std::array<std::uint8_t, 32> sha256(std::string_view text);
struct TrackIdentities {
    IdentityDigest track_id{};
    IdentityDigest match_key{};
    bool operator==(const TrackIdentities&) const = default;
};
// Both identities of one track from a single normalisation of its artist and title.
TrackIdentities make_identities(std::string_view artist, std::string_view title,
                                std::optional<long long> duration_s);
// The 32 lower-case hex characters of a digest.
std::string identity_hex(const IdentityDigest& d);
// The digest a 32-character lower-case hex identity spells (as identity_hex writes it);
// absent for any other text.
std::optional<IdentityDigest> parse_identity(std::string_view hex);
struct IdentityDigestHash {
    std::size_t operator()(const IdentityDigest& d) const {
        std::size_t h = 0;
        for (int i = 0; i < 8; ++i) h = (h << 8) | d[static_cast<std::size_t>(i)];
        return h;
    }
};

// One of the category texts above.
std::string classify_crate(std::string_view name, long long size);
// Private-use characters removed, surrounding whitespace trimmed.
std::string clean_crate_name(std::optional<std::string_view> name);

// "artist - title", or the title alone when the artist is empty.
std::string display_of(std::string_view artist, std::string_view title);

}  // namespace tavelo::library
