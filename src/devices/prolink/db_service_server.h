// A database service on sockets, as a player runs one, for the simulated players and the tests:
// the query port answers with the service's port, and the service answers each connection
// through its own DbServiceSession. One thread; connections are served one after the other.
#pragma once
#include <atomic>
#include <string>
#include <thread>

#include "db_service.h"

namespace tavelo::prolink {

class DbServiceServer {
  public:
    // Binds both ports on `ip` (query_port 0: any free one); throws std::system_error.
    DbServiceServer(const std::string& ip, MetadataLookup lookup, DbServiceFaults faults = {},
                    int query_port = QUERY_PORT);
    ~DbServiceServer();
    DbServiceServer(const DbServiceServer&) = delete;
    DbServiceServer& operator=(const DbServiceServer&) = delete;

    int query_port() const { return _query_port; }
    // Requests answered so far (all connections).
    int requests_of(std::uint16_t kind) const;

  private:
    void run();
    void serve(int fd);

    MetadataLookup _lookup;
    DbServiceFaults _faults;
    int _query_fd = -1;
    int _service_fd = -1;
    int _query_port = 0;
    int _service_port = 0;
    std::atomic<bool> _stop{false};
    std::atomic<int> _metadata_requests{0};
    std::atomic<int> _render_requests{0};
    std::thread _thread;
};

}  // namespace tavelo::prolink
