// StageLinQ messages (Denon DJ / Engine DJ hardware) as immutable values, read from and written to
// bytes. Pure code: no sockets, no clock, no threads; every reader takes a byte span, never reads
// past it, and rejects a short or malformed message with a reason.
//
// Every number on the wire is unsigned big-endian. A string is a u32 length in bytes followed by
// that many bytes of UTF-16BE, no terminator.
//
//   discovery (UDP 51337):   "airD" | token[16] | device | action | software | version | port u16
//   main connection (TCP):   id u32 | body
//       id 0 services announcement: token[16] | service name | port u16
//       id 1 time stamp:            token[16] | token[16] | stamp u64
//       id 2 services request:      token[16]
//   service connection:      the client's greeting (an id-0 message naming the service, port 0),
//                            then frames: length u32 | payload
//   state map payload:       "smaa" | kind u32 | path | kind 0: JSON text as a string
//                                                       kind 2002 (subscribe): interval u32
//   file transfer payload:   "fltx" | ...  (stagelinq_filetransfer.h)
#pragma once
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bytes.h"

namespace tavelo::stagelinq {

using Token = std::array<std::uint8_t, 16>;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t DISCOVERY_PORT = 51337;
inline constexpr double ANNOUNCE_EVERY_S = 1.0;
inline constexpr double ADDRESSES_EVERY_S = 30.0;
// Our token on the network, the same in every message we send; announcements carrying it are ours.
inline constexpr Token CLIENT_TOKEN = {0x74, 0x61, 0x76, 0x65, 0x6c, 0x6f, 0x2d, 0x73,
                                       0x74, 0x61, 0x67, 0x65, 0x6c, 0x69, 0x6e, 0x71};
inline constexpr std::string_view CLIENT_NAME = "tavelo";
inline constexpr std::string_view CLIENT_VERSION = "1.0";
inline constexpr std::string_view DISCOVERY_MAGIC = "airD";
inline constexpr std::string_view ACTION_HOWDY = "DISCOVERER_HOWDY_";
inline constexpr std::string_view ACTION_EXIT = "DISCOVERER_EXIT_";
// Software whose announcements are not players or units we follow: analysers, mixers, lighting,
// other listeners, and ourselves.
inline constexpr std::array<std::string_view, 8> IGNORED_SOFTWARE = {
    "OfflineAnalyzer", "JM08",       "SoundSwitch", "SSS0",
    "Resolume",        "nowplaying", "stagelinq",   CLIENT_NAME};

inline constexpr std::uint32_t MSG_SERVICES_ANNOUNCEMENT = 0;
inline constexpr std::uint32_t MSG_TIMESTAMP = 1;
inline constexpr std::uint32_t MSG_SERVICES_REQUEST = 2;

inline constexpr std::string_view STATEMAP_MAGIC = "smaa";
inline constexpr std::uint32_t STATEMAP_JSON = 0;
inline constexpr std::uint32_t STATEMAP_SUBSCRIBE = 2002;

inline constexpr std::string_view SERVICE_STATEMAP = "StateMap";
inline constexpr std::string_view SERVICE_FILETRANSFER = "FileTransfer";

// A frame longer than this is not something a device sends (a file chunk is 4 KiB): the stream is
// taken as broken rather than buffered without end.
inline constexpr std::uint32_t MAX_FRAME = 1u << 20;

// A value read from bytes, or why the bytes were rejected.
template <class T>
struct Parsed {
    std::optional<T> value;
    std::string error;  // empty when `value` is present

    explicit operator bool() const { return value.has_value(); }
    const T& operator*() const { return *value; }
    const T* operator->() const { return &*value; }
    static Parsed fail(std::string why) { return Parsed{std::nullopt, std::move(why)}; }
};

// --- strings --------------------------------------------------------------------------------

void enc_str(core::ByteWriter& w, std::string_view utf8);
Bytes enc_str(std::string_view utf8);
// A string at the reader's position. Absent (and nothing taken) when its length passes the end;
// an odd trailing byte and unpaired surrogates become U+FFFD.
std::optional<std::string> read_str(core::ByteReader& r);
inline constexpr std::string_view STRING_PAST_END = "string runs past end of message";

// --- discovery ------------------------------------------------------------------------------

struct Announcement {
    std::string ip;  // the sender's address, as given to the parser
    Token token{};
    std::string device;
    std::string action;
    std::string software;
    std::string version;
    std::uint16_t port = 0;  // TCP port of the device's main connection
};

// Our own announcement (device and software CLIENT_NAME, version "1.0", port 0).
Bytes build_discovery(std::string_view action = ACTION_HOWDY);
// Any announcement, for simulated devices.
Bytes build_discovery(const Announcement& a);
Parsed<Announcement> parse_discovery(core::ByteSpan bytes, std::string_view sender = {});
// Whether an announcement is one the client follows: present, not ours, not ignored software.
bool is_followed_device(const Announcement& a);

// --- main connection ------------------------------------------------------------------------

struct ServicesAnnouncement {
    Token token{};
    std::string service;
    std::uint16_t port = 0;
};
struct Timestamp {
    Token token{};
    Token other{};
    std::uint64_t stamp = 0;
};
struct ServicesRequest {
    Token token{};
};
using MainMessage = std::variant<ServicesAnnouncement, Timestamp, ServicesRequest>;

// The whole message, id included. Bytes after it are an error (the stream parser cuts exactly).
Parsed<MainMessage> parse_main(core::ByteSpan bytes);
// How long the main-connection message at the start of `bytes` is: a length, absent while more
// bytes are needed to tell, or an error for an id no device sends (the stream cannot go on).
struct MessageLength {
    std::optional<std::size_t> length;
    std::string error;
};
MessageLength main_message_length(core::ByteSpan bytes);

Bytes build_main(const MainMessage& m);
// What we send on the main connection: id 2 and CLIENT_TOKEN.
Bytes services_request();
// The first bytes on a new service connection: id 0, CLIENT_TOKEN, the service name, port 0.
Bytes service_hello(std::string_view service);

// --- state map ------------------------------------------------------------------------------

// One state map payload of any kind. For kind 0 the value is the JSON the device sent, already
// unwrapped (see parse_statemap); other kinds carry the bytes after their path in `rest`.
struct StatemapMessage {
    std::uint32_t kind = 0;
    std::string path;
    nlohmann::json value;
    Bytes rest;
};
Parsed<StatemapMessage> read_statemap(core::ByteSpan payload);

struct StateValue {
    std::string path;
    nlohmann::json value;
};
// A value payload (kind 0): the path and the value. Every other kind is rejected ("ignored
// kind N"). An object is unwrapped to its member "string", else "state", else "value"; an object
// with none of them, and any other JSON, is the value itself.
Parsed<StateValue> parse_statemap(core::ByteSpan payload);

// The length-prefixed subscription to `path` (interval 0).
Bytes statemap_subscribe(std::string_view path);
// A value frame as a device sends it, for simulated devices: `json_text` is sent as written.
Bytes statemap_value(std::string_view path, std::string_view json_text);
// A payload with its u32 length in front.
Bytes frame(core::ByteSpan payload);

}  // namespace tavelo::stagelinq
