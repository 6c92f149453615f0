/*
 * Encodes fields and messages, and cuts messages back out of received bytes. Each encoder returns
 * a finished field, which db_message joins behind a header and a tag list. The other way,
 * parse_db_messages calls read_message, which reads field by field; a field cut short throws
 * Incomplete and takes the parser back to where that message began. No state is kept between
 * calls, so the caller must hold the unconsumed bytes and pass them again with the new ones after
 * them.
 */
#include "db_messages.h"

#include <cstdio>
#include <optional>

#include "core/bytes.h"

namespace tavelo::prolink {
namespace {

constexpr std::uint8_t FIELD_N8 = 0x0F;
constexpr std::uint8_t FIELD_N16 = 0x10;
constexpr std::uint8_t FIELD_N32 = 0x11;
constexpr std::uint8_t FIELD_BLOB = 0x14;
constexpr std::uint8_t FIELD_STRING = 0x26;
constexpr std::size_t TAGS_PADDED = 12;
// DB_MAGIC as it stands in the stream, type byte included; the two must change together.
constexpr std::uint8_t MAGIC_FIELD[] = {FIELD_N32, 0x87, 0x23, 0x49, 0xAE};

// A field whose payload runs past the buffer: the message waits for more bytes.
struct Incomplete {};

// Numbers of all three widths come back as uint32. When this throws Incomplete the reader stands
// inside the field, so reading can restart only from a position saved before it.
DbValue read_field(core::ByteReader& r) {
    auto type = r.u8();
    if (!type) throw Incomplete{};
    std::optional<std::uint32_t> n;
    switch (*type) {
        case FIELD_N8: {
            auto v = r.u8();
            if (!v) throw Incomplete{};
            return std::uint32_t(*v);
        }
        case FIELD_N16: {
            auto v = r.u16_be();
            if (!v) throw Incomplete{};
            return std::uint32_t(*v);
        }
        case FIELD_N32:
            if (!(n = r.u32_be())) throw Incomplete{};
            return *n;
        case FIELD_BLOB: {
            if (!(n = r.u32_be())) throw Incomplete{};
            auto b = r.take(*n);
            if (!b) throw Incomplete{};
            return Bytes(b->begin(), b->end());
        }
        case FIELD_STRING: {
            if (!(n = r.u32_be())) throw Incomplete{};
            // The count is in UTF-16 units, not bytes, and includes the NUL that is stripped
            // below.
            auto s = r.utf16_be(*n);
            if (!s) throw Incomplete{};
            while (!s->empty() && s->back() == '\0') s->pop_back();
            return *s;
        }
        // The length of an unknown type is unknown too, so it can be neither skipped nor waited
        // for.
        default: {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x", unsigned(*type));
            throw DbProtocolError(std::string("unknown dbserver field type ") + hex);
        }
    }
}

std::uint32_t number_field(core::ByteReader& r) {
    DbValue v = read_field(r);
    if (auto* n = std::get_if<std::uint32_t>(&v)) return *n;
    throw DbProtocolError("lost framing");
}

// Looks ahead without moving the reader. With only part of a magic in the buffer it is false;
// read_field then takes the 11 as a number, runs short, and the message waits.
bool at_magic(const core::ByteReader& r, ByteSpan buffer) {
    ByteSpan rest = buffer.subspan(r.position());
    return rest.size() >= sizeof MAGIC_FIELD &&
           std::equal(std::begin(MAGIC_FIELD), std::end(MAGIC_FIELD), rest.begin());
}

DbMessage read_message(core::ByteReader& r, ByteSpan buffer) {
    if (number_field(r) != DB_MAGIC) throw DbProtocolError("lost framing");
    DbMessage m;
    m.transaction = number_field(r);
    m.kind = std::uint16_t(number_field(r));
    std::uint32_t count = number_field(r);
    DbValue tag_field = read_field(r);
    auto* tags = std::get_if<Bytes>(&tag_field);
    if (!tags) throw DbProtocolError("lost framing");
    for (std::uint32_t i = 0; i < count; ++i) {
        // Players leave out trailing empty blobs: the next message's magic, or the end of the
        // stream after only blob tags, ends the message early.
        if (at_magic(r, buffer)) break;
        if (r.at_end()) {
            // With count 3, tags 6 6 3 and the buffer ending after two arguments, only a blob is
            // left and the message is complete with two; were that last tag 6, it would wait.
            for (std::uint32_t j = i; j < count && j < tags->size(); ++j)
                if ((*tags)[j] != TAG_BLOB) throw Incomplete{};
            break;
        }
        m.args.push_back(read_field(r));
    }
    return m;
}

}  // namespace

// The 15 counts the 14 letters and the zero, so 19 bytes go out; this is no field and has no type
// byte.
Bytes db_port_query() {
    core::ByteWriter w;
    w.u32_be(15).text("RemoteDBServer").u8(0);
    return w.take();
}

// A value too large is refused, not cut: 300 throws at width 1 and gives 10 01 2C at width 2.
Bytes db_number(std::uint32_t value, int width) {
    core::ByteWriter w;
    switch (width) {
        case 1:
            if (value > 0xFF) throw std::invalid_argument("db_number: value does not fit 1 byte");
            w.u8(FIELD_N8).u8(std::uint8_t(value));
            break;
        case 2:
            if (value > 0xFFFF)
                throw std::invalid_argument("db_number: value does not fit 2 bytes");
            w.u8(FIELD_N16).u16_be(std::uint16_t(value));
            break;
        case 4:
            w.u8(FIELD_N32).u32_be(value);
            break;
        default:
            throw std::invalid_argument("db_number: width is 1, 2 or 4");
    }
    return w.take();
}

Bytes db_blob(ByteSpan bytes) {
    core::ByteWriter w;
    w.u8(FIELD_BLOB).u32_be(std::uint32_t(bytes.size())).bytes(bytes);
    return w.take();
}

Bytes db_string(std::string_view utf8) {
    // Encoded first because the unit count stands before the text: "AB" gives 26, the count 3,
    // then 0041 0042 0000.
    core::ByteWriter text;
    std::size_t units = 0;
    text.utf16_be(utf8, &units).u16_be(0);
    core::ByteWriter w;
    w.u8(FIELD_STRING).u32_be(std::uint32_t(units + 1)).bytes(text.data());
    return w.take();
}

Bytes db_message(std::uint32_t transaction, std::uint16_t kind,
                 const std::vector<std::pair<std::uint8_t, Bytes>>& arguments) {
    Bytes tags;
    for (const auto& a : arguments) tags.push_back(a.first);
    // Two number arguments give 06 06 and ten zeros; the count field, not the blob's length, says
    // how many tags are real.
    if (tags.size() < TAGS_PADDED) tags.resize(TAGS_PADDED, 0);
    core::ByteWriter w;
    w.bytes(db_number(DB_MAGIC)).bytes(db_number(transaction)).bytes(db_number(kind, 2));
    w.bytes(db_number(std::uint32_t(arguments.size() & 0xFF), 1)).bytes(db_blob(tags));
    for (const auto& a : arguments) w.bytes(a.second);
    return w.take();
}

// The casts come before the shifts so that a player number of 128 or more does not reach an int's
// sign bit. dmst(5, 1, 3, 1) is 0x05010301.
std::uint32_t dmst(int own_player, int menu, int slot, int track_type) {
    return (std::uint32_t(own_player & 0xFF) << 24) | (std::uint32_t(menu & 0xFF) << 16) |
           (std::uint32_t(slot & 0xFF) << 8) | std::uint32_t(track_type & 0xFF);
}

DbParse parse_db_messages(ByteSpan buffer) {
    DbParse out;
    core::ByteReader r(buffer);
    while (!r.at_end()) {
        std::size_t start = r.position();
        try {
            out.messages.push_back(read_message(r, buffer));
        } catch (const Incomplete&) {
            // Messages completed before `start` stay in the result; only the unfinished one is
            // read again next time.
            out.consumed = start;
            return out;
        }
    }
    out.consumed = buffer.size();
    return out;
}

TrackMetadata metadata_from_items(const std::vector<std::vector<DbValue>>& items) {
    TrackMetadata md;
    for (const auto& item : items) {
        // Index 6, the item kind, is the highest read below; 1 holds the number and 3 the text.
        if (item.size() < 7) continue;
        const auto* kind = std::get_if<std::uint32_t>(&item[6]);
        if (!kind) continue;
        const auto* number = std::get_if<std::uint32_t>(&item[1]);
        const auto* text_ptr = std::get_if<std::string>(&item[3]);
        std::string text = text_ptr ? *text_ptr : std::string{};
        switch (*kind) {
            case ITEM_TITLE:
                md.title = text;
                break;
            case ITEM_ARTIST:
                md.artist = text;
                break;
            case ITEM_ALBUM:
                md.album = text;
                break;
            case ITEM_GENRE:
                md.genre = text;
                break;
            case ITEM_KEY:
                md.key = text;
                break;
            case ITEM_DURATION:
                if (number) {
                    if (*number)
                        md.duration_s = *number;
                    else
                        md.duration_s.reset();
                }
                break;
            // Tempo comes in hundredths, so 12800 gives 128.0. As with the duration, zero clears
            // what an earlier item set, while an argument that is no number leaves it.
            case ITEM_TEMPO:
                if (number) {
                    if (*number)
                        md.bpm = *number / 100.0;
                    else
                        md.bpm.reset();
                }
                break;
            default:
                break;
        }
    }
    return md;
}

}  // namespace tavelo::prolink
