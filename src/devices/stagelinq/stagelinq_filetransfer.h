// The StageLinQ file transfer service's messages, and the unit cache's naming rules. Pure code.
//
// Every message is a frame (u32 length, payload); every payload begins with "fltx".
//   requests, after "fltx":  0 | 2002 | 0                         list the sources (drives)
//                            0 | 2001 | path                      stat a file
//                            0 | 2004 | path | 0                  open a file for reading
//                            0 | 2005 | 0 | id | 0 | 0 | 0 | last  send chunks 0..last
//                            0 | 2006                             the transfer is complete
//   answers, after "fltx":   code u32 (0) | answer id u32 | body
//       1 stat: the file size in its last 4 bytes; 53 bytes long when it carries a fingerprint
//       3 sources: count u32, then that many strings
//       4 opened: unused u32 | size u32 | transfer id u32
//       5 chunk: unused u32 | unused u32 | length u32 | data
//       9 the device ended the transfer
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/stagelinq/stagelinq_messages.h"

namespace tavelo::stagelinq {

inline constexpr std::string_view FILETRANSFER_MAGIC = "fltx";
inline constexpr std::size_t STAT_LEN = 53;
inline constexpr std::size_t CHUNK = 4096;
inline constexpr std::uint32_t FT_STAT = 1, FT_SOURCES = 3, FT_OPENED = 4, FT_CHUNK = 5,
                               FT_ENDED = 9;
inline constexpr std::uint32_t FT_REQ_STAT = 2001, FT_REQ_SOURCES = 2002, FT_REQ_OPEN = 2004,
                               FT_REQ_CHUNKS = 2005, FT_REQ_COMPLETE = 2006;

// Requests, framed.
Bytes ft_sources_request();
Bytes ft_stat_request(std::string_view path);
Bytes ft_open_request(std::string_view path);
Bytes ft_chunks_request(std::uint32_t transfer_id, std::uint32_t last_chunk);
Bytes ft_complete_request();
// The index of the last chunk of a file of `size` bytes (size above 0).
std::uint32_t last_chunk(std::uint32_t size);

struct FtAnswer {
    std::uint32_t id = 0;
    Bytes body;
};
// An answer payload; rejected when it lacks "fltx", is shorter than 12 bytes or its code is not 0.
Parsed<FtAnswer> parse_ft_answer(core::ByteSpan payload);
// An answer frame as a device sends it, for simulated devices.
Bytes ft_answer(std::uint32_t id, core::ByteSpan body);

// A request payload as a device reads it, for simulated devices: the request id and its fields.
struct FtRequest {
    std::uint32_t kind = 0;
    std::string path;               // stat and open
    std::uint32_t transfer_id = 0;  // chunks
    std::uint32_t last_chunk = 0;   // chunks
};
Parsed<FtRequest> parse_ft_request(core::ByteSpan payload);

Parsed<std::vector<std::string>> read_sources(core::ByteSpan body);
struct Opened {
    std::uint32_t size = 0;
    std::uint32_t transfer_id = 0;
};
Parsed<Opened> read_opened(core::ByteSpan body);
// The data of a chunk answer.
Parsed<core::ByteSpan> read_chunk(core::ByteSpan body);

// The file size of a stat answer (its last 4 bytes; 0 when shorter).
std::uint32_t stat_size(core::ByteSpan stat);
// What changes when the file changes: bytes 23 to 30 and the last 8, for an answer of exactly
// STAT_LEN bytes; absent otherwise.
std::optional<std::array<std::uint8_t, 16>> stat_fingerprint(core::ByteSpan stat);
// A stat answer body for a simulated device: `modified` lands where the fingerprint reads it
// (in an answer of STAT_LEN bytes; a shorter or longer one has zeros before the size).
Bytes stat_body(std::uint32_t size, std::uint64_t modified, std::size_t length = STAT_LEN);

// The unit cache folder of a source (a drive's name as the device gives it): every character other
// than A-Z a-z 0-9 blank . _ ( ) - becomes "_", surrounding blanks are trimmed, and a name left
// empty or made of dots only (which would name the cache or its parent) becomes "source".
std::string cache_folder_name(std::string_view source);

}  // namespace tavelo::stagelinq
