// The players' database service as we speak it: fields, messages, the stream parser that cuts
// messages out of bytes arriving in any pieces, and the metadata read from a rendered menu.
// Pure code over byte spans; the client with its sockets is db_server.h.
//
// Field: a type byte, then its payload (numbers big-endian):
//   0F n8 | 10 n16 | 11 n32 | 14 len32 bytes[len] | 26 units32 utf16be[units] (NUL included)
// Message: 11 DB_MAGIC | 11 transaction | 10 kind | 0F argc | 14 tags (argc bytes, padded to 12)
//          | argc fields
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "prolink_packets.h"
#include "track_metadata.h"

namespace tavelo::prolink {

inline constexpr int QUERY_PORT = 12523;
inline constexpr std::uint32_t DB_MAGIC = 0x872349AE;
inline constexpr std::uint32_t DB_SETUP_TX = 0xFFFFFFFE;
inline constexpr std::uint16_t MSG_SETUP = 0x0000;
inline constexpr std::uint16_t MSG_METADATA = 0x2002;
inline constexpr std::uint16_t MSG_RENDER = 0x3000;
inline constexpr std::uint16_t MSG_AVAILABLE = 0x4000;
inline constexpr std::uint16_t MSG_MENU_HEADER = 0x4001;
inline constexpr std::uint16_t MSG_MENU_ITEM = 0x4101;
inline constexpr std::uint16_t MSG_MENU_FOOTER = 0x4201;
inline constexpr std::uint8_t TAG_STRING = 2;
inline constexpr std::uint8_t TAG_BLOB = 3;
inline constexpr std::uint8_t TAG_NUMBER = 6;
inline constexpr int ITEM_ALBUM = 2;
inline constexpr int ITEM_TITLE = 4;
inline constexpr int ITEM_GENRE = 6;
inline constexpr int ITEM_ARTIST = 7;
inline constexpr int ITEM_DURATION = 11;
inline constexpr int ITEM_TEMPO = 13;
inline constexpr int ITEM_KEY = 15;
// The question sent to QUERY_PORT: the length 15, "RemoteDBServer", a zero byte.
Bytes db_port_query();

// Bad framing or an unknown field type: the connection cannot be used any more.
struct DbProtocolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A field's value: a number, a blob or a text.
using DbValue = std::variant<std::uint32_t, Bytes, std::string>;

struct DbMessage {
    std::uint32_t transaction = 0;
    std::uint16_t kind = 0;
    std::vector<DbValue> args;
};

// Encoders. db_number's width is 1, 2 or 4 and the value must fit (std::invalid_argument).
Bytes db_number(std::uint32_t value, int width = 4);
Bytes db_blob(ByteSpan bytes);
Bytes db_string(std::string_view utf8);
// arguments: (tag, encoded field) in order.
Bytes db_message(std::uint32_t transaction, std::uint16_t kind,
                 const std::vector<std::pair<std::uint8_t, Bytes>>& arguments);
std::uint32_t dmst(int own_player, int menu, int slot, int track_type);

struct DbParse {
    std::vector<DbMessage> messages;
    std::size_t consumed = 0;  // the rest, from here on, waits for more bytes
};
// Cuts every complete message out of `buffer`. Throws DbProtocolError ("lost framing", "unknown
// dbserver field type 0x..") when the stream cannot be read on; an incomplete last message is
// left unconsumed, never an error.
DbParse parse_db_messages(ByteSpan buffer);

// Title, artist, album, genre, key, duration and tempo from the arguments of rendered menu
// items; items with fewer than 7 arguments are skipped, a later item replaces an earlier one.
TrackMetadata metadata_from_items(const std::vector<std::vector<DbValue>>& items);

}  // namespace tavelo::prolink
