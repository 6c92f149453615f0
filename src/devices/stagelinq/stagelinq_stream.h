// Cuts StageLinQ messages out of the bytes of one direction of a TCP connection, however the
// bytes arrive (a message split over segments, several messages in one).
//
// Main connection: messages of the main-connection layout (their length follows from their id).
// Service connection: an optional greeting first (a main-connection message, which begins with
// four zero bytes, where a frame of length 0 would mean nothing), then frames (u32 length,
// payload). A stream that cannot go on (an unknown id, a frame longer than MAX_FRAME) is broken:
// it keeps its reason and ignores what follows. One thread at a time.
#pragma once
#include <cstddef>
#include <optional>
#include <string>

#include "devices/stagelinq/stagelinq_messages.h"

namespace tavelo::stagelinq {

// `frames`: a service connection as the device sends it, frames from the first byte.
enum class Framing { main, service, frames };

struct StreamMessage {
    bool greeting = false;  // a main-connection message on a service connection
    Bytes bytes;            // a main-connection message whole, or a frame's payload
};

class StreamParser {
  public:
    explicit StreamParser(Framing framing) : _framing(framing) {}

    void feed(core::ByteSpan bytes);
    // The next whole message, or absent until more bytes arrive (or for good once broken).
    std::optional<StreamMessage> next();

    bool broken() const { return !_error.empty(); }
    const std::string& error() const { return _error; }
    // Bytes received and not yet handed out as a message.
    std::size_t buffered() const { return _buf.size() - _pos; }

  private:
    std::optional<StreamMessage> _take(std::size_t skip, std::size_t n, bool greeting);

    Framing _framing;
    bool _started = false;  // whether the first message (where a greeting may stand) was cut
    Bytes _buf;
    std::size_t _pos = 0;
    std::string _error;
};

}  // namespace tavelo::stagelinq
