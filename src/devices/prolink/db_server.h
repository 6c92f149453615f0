// A client of one player's database service, for one metadata query: open (ask the query port
// for the service's port, connect, greet, announce our player number), metadata, close. Every
// connect, send and receive is limited by the time-out; nothing is retried here.
//
// Errors: std::system_error for the system's (refused, unreachable, timed out: ETIMEDOUT),
// DbConnectionError for what the player said or did ("closed by device", "unexpected dbserver
// greeting", "dbserver refused our player number (0x...)", "dbserver closed the connection"),
// DbProtocolError for a stream that cannot be read. Not shared between threads.
#pragma once
#include <deque>
#include <optional>
#include <string>

#include "db_messages.h"

namespace tavelo::prolink {

struct DbConnectionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The most bytes a reply may hold before it is complete: a metadata menu is a few kilobytes,
// so anything near this is a peer that does not speak the protocol.
inline constexpr std::size_t DB_MAX_BUFFER = 1 << 20;
inline constexpr int DB_MAX_MENU_MESSAGES = 4096;

class DBServer {
  public:
    // `query_port` is QUERY_PORT on a real network; tests give their fake's.
    DBServer(std::string player_ip, int own_number, double timeout_s = 5.0,
             int query_port = QUERY_PORT);
    ~DBServer();
    DBServer(const DBServer&) = delete;
    DBServer& operator=(const DBServer&) = delete;

    void open();
    // Absent when the player has nothing for that track.
    std::optional<TrackMetadata> metadata(int slot, std::uint32_t rekordbox_id,
                                          int track_type = TRACK_REKORDBOX);
    void close();

  private:
    DbMessage read_one();
    void send(const Bytes& b);

    std::string _ip;
    int _own;
    double _timeout_s;
    int _query_port;
    int _fd = -1;
    std::uint32_t _transaction = 0;
    Bytes _buffer;
    std::deque<DbMessage> _queue;
};

}  // namespace tavelo::prolink
