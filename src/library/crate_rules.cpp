// Crate categories: which crates are record-pool dumps, gig sets, tempo or genre folders, bulk
// collections or hand-picked candidate sets. Runs once per crate on load, so the patterns are
// compiled once and shared (an icu::RegexPattern is safe to share; each call makes its own
// matcher).
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <vector>

#include "library/normalize.h"
#include "library/unicode_text.h"

namespace tavelo::library {
namespace {

// Record pools, stores and streaming services; "\s?" is one optional whitespace character.
constexpr std::array<const char*, 29> POOL_NAMES{
    "beat\\s?port",
    "beat\\s?source",
    "traxsource",
    "trax\\s?source",
    "dj\\s?city",
    "crate\\s?connect",
    "bpm\\s?supreme",
    "dj\\s?pool",
    "digital\\s?dj\\s?pool",
    "franchise",
    "heavy\\s?hits",
    "club\\s?killers",
    "direct\\s?music",
    "dms",
    "promo\\s?only",
    "zip\\s?dj",
    "smash\\s?vision",
    "late\\s?night\\s?record",
    "record\\s?pool",
    "bpm\\s?latino",
    "crooklyn",
    "mymp3pool",
    "my\\s?mp3\\s?pool",
    "digiwaxx",
    "soundcloud",
    "spotify",
    "apple\\s?music",
    "tidal",
    "itunes",
};

// Single lower-case words, matched whole. A genre of several words is listed by its parts, such as
// "hip" and "hop", and fillers like "and" or "new" are here because one unlisted word is enough to
// reject a name.
constexpr std::array<std::string_view, 83> GENRE_WORDS{
    "acapella", "acapellas",  "afro",        "afrobeats", "amapiano",     "ambient",     "and",
    "bass",     "bassline",   "big",         "bounce",    "breakbeat",    "chill",       "classics",
    "country",  "dance",      "dancehall",   "deep",      "disco",        "dnb",         "driving",
    "drum",     "dubstep",    "edits",       "electro",   "electronic",   "electronica", "funk",
    "funky",    "future",     "garage",      "grime",     "hardcore",     "hardstyle",   "hip",
    "hop",      "house",      "hypnotic",    "indie",     "instrumental", "jackin",      "jazz",
    "jungle",   "latin",      "lexicon",     "library",   "lounge",       "mashups",     "melodic",
    "minimal",  "moombahton", "new",         "nu",        "openformat",   "organic",     "party",
    "peak",     "pop",        "progressive", "psytrance", "rap",          "raw",         "recorded",
    "reggae",   "reggaeton",  "remixes",     "rnb",       "rock",         "room",        "soca",
    "soul",     "soulful",    "stems",       "tech",      "techno",       "throwback",   "time",
    "trance",   "trap",       "uk",          "vocal",     "vocals",       "world",
};

struct Patterns {
    std::unique_ptr<icu::RegexPattern> pool, date, num_range;
};

// A pattern that does not compile is a programming error, so it throws at the first classification
// and does not quietly match nothing.
std::unique_ptr<icu::RegexPattern> _compile(const icu::UnicodeString& p, uint32_t flags) {
    UErrorCode st = U_ZERO_ERROR;
    UParseError pe;
    std::unique_ptr<icu::RegexPattern> r(icu::RegexPattern::compile(p, flags, pe, st));
    if (U_FAILURE(st)) throw std::logic_error("bad built-in crate pattern");
    return r;
}

// Built on the first call; initialisation of a local static is thread-safe, so concurrent first
// callers get the same finished object.
const Patterns& _patterns() {
    static const Patterns p = [] {
        std::string alts;
        for (const char* a : POOL_NAMES) alts += (alts.empty() ? "" : "|") + std::string(a);
        Patterns r;
        // The group makes the anchor and the closing word boundary apply to every alternative.
        // "DMS March" matches, while "My DMS" and "dmsx" do not.
        r.pool = _compile(detail::to_icu("^\\s*(?:" + alts + ")\\b"), UREGEX_CASE_INSENSITIVE);
        // Checks the shape only: a bracketed date may stand anywhere, the other form must open the
        // name, and [9999-99-99] passes too.
        r.date = _compile(u"\\[\\d{4}-\\d{2}-\\d{2}\\]|^\\d{4}\\s+\\w{3}\\s+\\d",
                          UREGEX_CASE_INSENSITIVE);
        // Groups 1 and 4 are the numbers, 2 and 3 the spaces around the hyphen, en dash or slash.
        // _num_range_category reads them by these positions, so a new group must not shift them.
        r.num_range = _compile(u"^\\s*(\\d{1,3})(\\s*)[-\\u2013/](\\s*)(\\d{1,3})\\s*$", 0);
        return r;
    }();
    return p;
}

const std::vector<std::string_view>& _genre_words() {
    static const std::vector<std::string_view> w = [] {
        std::vector<std::string_view> v(GENRE_WORDS.begin(), GENRE_WORDS.end());
        // binary_search needs sorted words; sorting here means the order of the table above does
        // not matter.
        std::sort(v.begin(), v.end());
        return v;
    }();
    return w;
}

// Searches anywhere in the text, so a pattern that must start at the beginning carries its own
// anchor. An ICU error counts as no match.
bool _finds(const icu::RegexPattern& p, const icu::UnicodeString& text) {
    UErrorCode st = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(p.matcher(text, st));
    return U_SUCCESS(st) && m->find(st) && U_SUCCESS(st);
}

// \d accepts decimal digits of any script, hence the lookup of each digit's value by code point.
// The pattern allows three digits at most, so the sum cannot overflow.
int _number(const icu::UnicodeString& digits) {
    int n = 0;
    for (int32_t i = 0; i < digits.length();) {
        UChar32 c = digits.char32At(i);
        i += U16_LENGTH(c);
        n = n * 10 + u_charDigitValue(c);
    }
    return n;
}

// A name "a-b" made of two numbers. A month/day (3/14, 12-31) is a gig date, anything else a
// tempo range. Absent when the name is not such a range.
std::optional<std::string_view> _num_range_category(const icu::UnicodeString& name) {
    UErrorCode st = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(_patterns().num_range->matcher(name, st));
    if (U_FAILURE(st) || !m->find(st) || U_FAILURE(st)) return std::nullopt;
    int a = _number(m->group(1, st));
    int b = _number(m->group(4, st));
    bool tight = m->group(2, st).isEmpty() && m->group(3, st).isEmpty();
    // Spaces around the separator rule out a date: 12-31 is a gig, 3 - 14 is a tempo range. So is
    // 120-128, as its first number is no month.
    if (tight && a >= 1 && a <= 12 && b >= 1 && b <= 31) return CRATE_DATED_GIG;
    return CRATE_BPM_RANGE;
}

// Bracketed parts (from "[" or "(" to the nearest "]" or ")") become a space.
std::string _drop_brackets(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] == '[' || s[i] == '(') {
            // Any closing bracket ends the part, whichever kind opened it. An opening one that is
            // never closed is copied as it stands. The space keeps neighbours apart: deep[x]house
            // becomes two words.
            std::size_t close = s.find_first_of("])", i + 1);
            if (close != std::string_view::npos) {
                out.push_back(' ');
                i = close + 1;
                continue;
            }
        }
        out.push_back(s[i++]);
    }
    return out;
}

// `from` must not be empty, or the search would never end. It resumes after the inserted text, so
// a replacement is not itself searched.
void _replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
}

bool _is_genre_name(std::string_view lower) {
    std::string s = _drop_brackets(lower);
    // Must precede the split, where & is a separator: "r&b" would fall into "r" and "b", which are
    // not in the list.
    _replace_all(s, "r&b", "rnb");
    _replace_all(s, "r & b", "rnb");
    const auto& words = _genre_words();
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    int32_t n = static_cast<int32_t>(s.size());
    int32_t i = 0, word_start = 0;
    int count = 0;
    // An empty stretch between two separators passes without being counted. "hip-hop & r&b" yields
    // hip, hop and rnb, so three words; "deep blue" fails at "blue".
    auto end_word = [&](int32_t end) {
        if (end == word_start) return true;
        ++count;
        std::string_view w(s.data() + word_start, static_cast<std::size_t>(end - word_start));
        return std::binary_search(words.begin(), words.end(), w);
    };
    while (i < n) {
        int32_t at = i;
        UChar32 c;
        // Moves i past the whole character, so `at` is where a word ends and i where the next may
        // start. Malformed bytes give a negative c, which is no separator and stays in the word.
        U8_NEXT(p, i, n, c);
        bool sep = c == '_' || c == '/' || c == '&' || c == ',' || c == '-' || detail::is_space(c);
        if (!sep) continue;
        if (!end_word(at)) return false;
        word_start = i;
    }
    // The last word has no separator after it. end_word must run before `count` is read, and the
    // count keeps an empty name or one made of separators from passing as a genre.
    return end_word(n) && count > 0;
}

}  // namespace

bool is_curated_category(std::string_view category) {
    for (std::string_view k : CURATED_CRATE_KINDS)
        if (k == category) return true;
    return false;
}

// The first rule that fits decides, so the order matters: "Beatport Techno" is a pool, and
// "Techno" with 50 tracks is a genre and not a candidate set. Size counts only for names no rule
// recognises: 3 to 400 tracks make a candidate set, over 1000 bulk, and 0 to 2 or 401 to 1000 fall
// to the last line.
std::string classify_crate(std::string_view name, long long size) {
    std::string_view trimmed = detail::trim(name);
    std::string lower = detail::to_lower(trimmed);
    const Patterns& pat = _patterns();
    if (_finds(*pat.pool, detail::to_icu(lower))) return std::string(CRATE_POOL);
    icu::UnicodeString utrimmed = detail::to_icu(trimmed);
    if (_finds(*pat.date, utrimmed)) return std::string(CRATE_DATED_GIG);
    if (auto c = _num_range_category(utrimmed)) return std::string(*c);
    if (_is_genre_name(lower)) return std::string(CRATE_GENRE);
    if (size > 1000) return std::string(CRATE_BULK);
    if (size >= 3 && size <= 400) return std::string(CRATE_CANDIDATE_SET);
    return std::string(CRATE_OTHER);
}

std::string clean_crate_name(std::optional<std::string_view> name) {
    if (!name) return {};
    // ASCII text holds no private-use characters, so trimming is all it needs.
    if (detail::is_ascii(*name)) return std::string(detail::trim(*name));
    std::string kept;
    kept.reserve(name->size());
    const auto* p = reinterpret_cast<const uint8_t*>(name->data());
    int32_t n = static_cast<int32_t>(name->size());
    for (int32_t i = 0; i < n;) {
        int32_t at = i;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        // Drops private-use characters but keeps malformed bytes, whose c is negative, exactly as
        // they came.
        if (c >= 0 && u_charType(c) == U_PRIVATE_USE_CHAR) continue;
        kept.append(name->data() + at, static_cast<std::size_t>(i - at));
    }
    // Trimmed after the removal, because a dropped leading character can leave a space at the
    // front.
    return std::string(detail::trim(kept));
}

}  // namespace tavelo::library
