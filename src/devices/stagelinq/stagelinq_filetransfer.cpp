/*
 * Builds and reads file transfer payloads for both ends: requests and answer readers for the
 * asking side, a request parser and answer builders for the other. A payload starts with 12 bytes:
 * the magic, a word written as 0, and the kind of a request or the id of an answer.
 * parse_ft_answer strips these, and the caller must pass the body to the reader that fits its
 * request, since the readers don't check what kind of answer it is.
 */
#include "devices/stagelinq/stagelinq_filetransfer.h"

#include <algorithm>

namespace tavelo::stagelinq {

namespace {

// Leaves the payload open for the caller to append its fields; framing comes last.
core::ByteWriter request(std::uint32_t kind) {
    core::ByteWriter w;
    w.text(FILETRANSFER_MAGIC).u32_be(0).u32_be(kind);
    return w;
}

bool magic_ok(core::ByteReader& r) {
    auto m = r.take(4);
    return m &&
           std::equal(m->begin(), m->end(), FILETRANSFER_MAGIC.begin(),
                      [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

}  // namespace

Bytes ft_sources_request() {
    auto w = request(FT_REQ_SOURCES);
    w.u32_be(0);
    return frame(w.data());
}

Bytes ft_stat_request(std::string_view path) {
    auto w = request(FT_REQ_STAT);
    enc_str(w, path);
    return frame(w.data());
}

Bytes ft_open_request(std::string_view path) {
    auto w = request(FT_REQ_OPEN);
    enc_str(w, path);
    w.u32_be(0);
    return frame(w.data());
}

Bytes ft_chunks_request(std::uint32_t transfer_id, std::uint32_t last) {
    auto w = request(FT_REQ_CHUNKS);
    // These are 24 bytes after the 12-byte header; parse_ft_request reads the id and the last
    // chunk at the same places, so change both together.
    w.u32_be(0).u32_be(transfer_id).u32_be(0).u32_be(0).u32_be(0).u32_be(last);
    return frame(w.data());
}

Bytes ft_complete_request() { return frame(request(FT_REQ_COMPLETE).data()); }

// Chunks count from 0: CHUNK bytes end in chunk 0, one byte more in chunk 1. The 64-bit sum can't
// overflow for sizes near 4 GiB. `size` must be above 0, as 0 wraps to 4294967295.
std::uint32_t last_chunk(std::uint32_t size) {
    return static_cast<std::uint32_t>((std::uint64_t{size} + CHUNK - 1) / CHUNK) - 1;
}

Parsed<FtAnswer> parse_ft_answer(core::ByteSpan payload) {
    using P = Parsed<FtAnswer>;
    core::ByteReader r(payload);
    // With 12 bytes assured, the two words below are read without a test.
    if (payload.size() < 12 || !magic_ok(r)) return P::fail("not a file transfer answer");
    const std::uint32_t code = *r.u32_be();
    const std::uint32_t id = *r.u32_be();
    if (code != 0) return P::fail("file transfer answer with code " + std::to_string(code));
    auto body = r.take(r.remaining());
    return P{FtAnswer{id, Bytes(body->begin(), body->end())}, {}};
}

Bytes ft_answer(std::uint32_t id, core::ByteSpan body) {
    core::ByteWriter w;
    w.text(FILETRANSFER_MAGIC).u32_be(0).u32_be(id).bytes(body);
    return frame(w.data());
}

Parsed<FtRequest> parse_ft_request(core::ByteSpan payload) {
    using P = Parsed<FtRequest>;
    core::ByteReader r(payload);
    if (!magic_ok(r)) return P::fail("not a file transfer request");
    auto zero = r.u32_be();
    auto kind = r.u32_be();
    if (!zero || !kind) return P::fail("file transfer request shorter than 12 bytes");
    FtRequest q{.kind = *kind};
    if (q.kind == FT_REQ_STAT || q.kind == FT_REQ_OPEN) {
        auto path = read_str(r);
        if (!path) return P::fail(std::string(STRING_PAST_END));
        q.path = std::move(*path);
    } else if (q.kind == FT_REQ_CHUNKS) {
        r.skip(4);
        auto id = r.u32_be();
        r.skip(12);
        auto last = r.u32_be();
        if (!id || !last) return P::fail("chunk request shorter than 36 bytes");
        q.transfer_id = *id;
        q.last_chunk = *last;
    }
    return P{std::move(q), {}};
}

Parsed<std::vector<std::string>> read_sources(core::ByteSpan body) {
    using P = Parsed<std::vector<std::string>>;
    core::ByteReader r(body);
    auto count = r.u32_be();
    if (!count) return P::fail("source list shorter than its count");
    std::vector<std::string> out;
    // The count is not used to reserve memory; one that is too large fails at the first name
    // missing, and the whole list with it.
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto s = read_str(r);
        if (!s) return P::fail(std::string(STRING_PAST_END));
        out.push_back(std::move(*s));
    }
    return P{std::move(out), {}};
}

Parsed<Opened> read_opened(core::ByteSpan body) {
    core::ByteReader r(body);
    r.skip(4);
    auto size = r.u32_be();
    auto id = r.u32_be();
    if (!size || !id) return Parsed<Opened>::fail("open answer shorter than 12 bytes");
    return {Opened{*size, *id}, {}};
}

// The result points into `body` and is valid only while that buffer lives.
Parsed<core::ByteSpan> read_chunk(core::ByteSpan body) {
    core::ByteReader r(body);
    r.skip(8);
    auto data = r.prefixed(core::LengthPrefix::u32_be);
    if (!data) return Parsed<core::ByteSpan>::fail("chunk shorter than its length");
    return {*data, {}};
}

// The size is the last four bytes whatever the stat's length; a stat shorter than that gives 0,
// the same as an empty file.
std::uint32_t stat_size(core::ByteSpan stat) {
    if (stat.size() < 4) return 0;
    core::ByteReader r(stat.subspan(stat.size() - 4));
    return *r.u32_be();
}

// Joins the 8 bytes at offset 23, where stat_body writes `modified`, with the last 8, which end in
// the size, so a change of either shows.
std::optional<std::array<std::uint8_t, 16>> stat_fingerprint(core::ByteSpan stat) {
    if (stat.size() != STAT_LEN) return std::nullopt;
    std::array<std::uint8_t, 16> out{};
    std::copy(stat.begin() + 23, stat.begin() + 31, out.begin());
    std::copy(stat.end() - 8, stat.end(), out.begin() + 8);
    return out;
}

Bytes stat_body(std::uint32_t size, std::uint64_t modified, std::size_t length) {
    core::ByteWriter w;
    if (length == STAT_LEN)
        w.zeros(23).u64_be(modified).zeros(STAT_LEN - 23 - 8 - 4);
    else
        w.zeros(length < 4 ? 0 : length - 4);
    w.u32_be(size);
    return w.take();
}

// "Café/1" becomes "Caf__1": the first byte of the é gives a mark and its second none, and the
// slash gives the other.
std::string cache_folder_name(std::string_view source) {
    std::string out;
    for (std::size_t i = 0; i < source.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(source[i]);
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == ' ' || c == '.' || c == '_' || c == '(' ||
                          c == ')' || c == '-';
        if (kept)
            out += static_cast<char>(c);
        else if ((c & 0xC0) != 0x80)
            out += '_';  // one mark per character, not per UTF-8 byte
    }
    const auto first = out.find_first_not_of(' ');
    if (first == std::string::npos) return "source";
    out = out.substr(first, out.find_last_not_of(' ') - first + 1);
    // As a path component, "." or ".." would mean the cache folder itself or its parent, so names
    // made of dots alone are replaced.
    if (out.find_first_not_of('.') == std::string::npos) return "source";
    return out;
}

}  // namespace tavelo::stagelinq
