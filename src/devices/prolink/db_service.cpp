/*
 * Plays the player's side of the database service in memory: request bytes go into feed, reply
 * bytes come out, with no socket involved. feed takes the greeting first, then parses whole
 * messages and joins what answer returns for each, keeping an unfinished rest in _buffer. A query
 * takes two requests: the metadata request stores the lookup's result in _prepared, and the render
 * request turns it into menu items. The faults alter or hold back replies.
 */
#include "db_service.h"

#include <cmath>

namespace tavelo::prolink {
namespace {

constexpr std::uint8_t GREETING[] = {0x11, 0, 0, 0, 1};

// An argument that is absent or not a number counts as 0.
std::uint32_t number_arg(const DbMessage& m, std::size_t i) {
    if (i >= m.args.size()) return 0;
    const auto* n = std::get_if<std::uint32_t>(&m.args[i]);
    return n ? *n : 0;
}

Bytes available(std::uint32_t transaction, std::uint16_t for_kind, std::uint32_t count) {
    return db_message(transaction, MSG_AVAILABLE,
                      {{TAG_NUMBER, db_number(for_kind)}, {TAG_NUMBER, db_number(count)}});
}

void append(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

}  // namespace

// Twelve arguments, which fill the tag list without padding. metadata_from_items reads positions
// 1, 3 and 6, so number, text and item kind must stay there.
Bytes db_menu_item(std::uint32_t transaction, int item_kind, std::uint32_t number,
                   std::string_view text) {
    const std::string_view none;
    return db_message(transaction, MSG_MENU_ITEM,
                      {{TAG_NUMBER, db_number(0)},
                       {TAG_NUMBER, db_number(number)},
                       {TAG_NUMBER, db_number(std::uint32_t(text.size() * 2 + 2))},
                       {TAG_STRING, db_string(text)},
                       {TAG_NUMBER, db_number(2)},
                       {TAG_STRING, db_string(none)},
                       {TAG_NUMBER, db_number(std::uint32_t(item_kind))},
                       {TAG_NUMBER, db_number(0)},
                       {TAG_NUMBER, db_number(0)},
                       {TAG_NUMBER, db_number(0)},
                       {TAG_NUMBER, db_number(0)},
                       {TAG_NUMBER, db_number(0)}});
}

DbServiceSession::DbServiceSession(MetadataLookup lookup, DbServiceFaults faults)
    : _lookup(std::move(lookup)), _faults(faults) {}

Bytes DbServiceSession::feed(ByteSpan in) {
    _buffer.insert(_buffer.end(), in.begin(), in.end());
    Bytes out;
    if (!_greeted) {
        // The greeting must be removed before parsing: it is a number field other than DB_MAGIC,
        // and the parser would throw "lost framing".
        if (_buffer.size() < sizeof GREETING) return out;
        _buffer.erase(_buffer.begin(), _buffer.begin() + sizeof GREETING);
        _greeted = true;
        // db_number(1) is the same five bytes as GREETING; db_number(2) differs in the last, which
        // makes DBServer::open throw.
        append(out, _faults.bad_greeting ? db_number(2) : db_number(1));
    }
    DbParse p = parse_db_messages(_buffer);
    _buffer.erase(_buffer.begin(), _buffer.begin() + std::ptrdiff_t(p.consumed));
    for (const auto& m : p.messages) append(out, answer(m));
    return out;
}

Bytes DbServiceSession::answer(const DbMessage& m) {
    // Recorded before the faults apply, so a request left unanswered is listed too.
    _requests.push_back(m.kind);
    if (m.kind == MSG_SETUP) {
        if (_faults.refuse_setup) return db_message(m.transaction, MSG_MENU_HEADER, {});
        return available(m.transaction, MSG_SETUP, 1);
    }
    // Comes after the setup branch, so a silent session still lets the client open and stalls only
    // its later requests.
    if (_faults.silent) return {};
    if (m.kind == MSG_METADATA) {
        // The slot is the third byte of the dmst value: 0x05010301 gives 3.
        int slot = int((number_arg(m, 0) >> 8) & 0xFF);
        _prepared = _lookup ? _lookup(slot, number_arg(m, 1)) : std::nullopt;
        // 7 is the number of items the render branch sends, and must change with them.
        return available(m.transaction, MSG_METADATA, _prepared ? 7 : 0xFFFFFFFF);
    }
    if (m.kind == MSG_RENDER) {
        Bytes out = db_message(m.transaction, MSG_MENU_HEADER, {});
        if (_prepared) {
            const TrackMetadata& md = *_prepared;
            append(out, db_menu_item(m.transaction, ITEM_TITLE, 0, md.title));
            append(out, db_menu_item(m.transaction, ITEM_ARTIST, 0, md.artist));
            append(out, db_menu_item(m.transaction, ITEM_ALBUM, 0, md.album));
            append(out, db_menu_item(m.transaction, ITEM_DURATION,
                                     std::uint32_t(md.duration_s.value_or(0)), ""));
            // Rounded, because a product that falls just under 12799 would otherwise be cut to
            // 12798. An absent tempo goes out as 0, which metadata_from_items turns back into
            // absent.
            append(out, db_menu_item(m.transaction, ITEM_TEMPO,
                                     std::uint32_t(std::lround(md.bpm.value_or(0) * 100)), ""));
            append(out, db_menu_item(m.transaction, ITEM_GENRE, 0, md.genre));
            append(out, db_menu_item(m.transaction, ITEM_KEY, 0, md.key));
        }
        append(out, db_message(m.transaction, MSG_MENU_FOOTER, {}));
        return out;
    }
    return available(m.transaction, m.kind, 0xFFFFFFFF);
}

}  // namespace tavelo::prolink
