// The answering side of a player's database service, for the simulated players and the tests:
// a session turns the bytes a client sends into the bytes a player would answer, from a lookup
// of track metadata by (slot, rekordbox id). Pure code; DbServiceServer (db_service_server.h)
// puts it on sockets.
#pragma once
#include <functional>
#include <optional>

#include "db_messages.h"

namespace tavelo::prolink {

using MetadataLookup =
    std::function<std::optional<TrackMetadata>(int slot, std::uint32_t rekordbox_id)>;

// How a session misbehaves, for the tests of the client's errors.
struct DbServiceFaults {
    bool bad_greeting = false;  // answers the greeting with another number
    bool refuse_setup = false;  // answers the setup with kind 0x4001
    bool silent = false;        // never answers a request after the setup
};

class DbServiceSession {
  public:
    explicit DbServiceSession(MetadataLookup lookup, DbServiceFaults faults = {});
    // The answer to the bytes received so far (empty while a request is incomplete). Throws
    // DbProtocolError on a stream that cannot be read.
    Bytes feed(ByteSpan in);
    // The kinds of the requests read, in order (the tests check what was asked).
    const std::vector<std::uint16_t>& requests() const { return _requests; }

  private:
    Bytes answer(const DbMessage& m);

    MetadataLookup _lookup;
    DbServiceFaults _faults;
    bool _greeted = false;
    Bytes _buffer;
    std::optional<TrackMetadata> _prepared;
    std::vector<std::uint16_t> _requests;
};

// One rendered menu item as players send it: 12 arguments, the number at index 1, the text at
// index 3 and the item kind at index 6.
Bytes db_menu_item(std::uint32_t transaction, int item_kind, std::uint32_t number,
                   std::string_view text);

}  // namespace tavelo::prolink
