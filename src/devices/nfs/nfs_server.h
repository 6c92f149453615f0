// The player's side of the media share: an NFS version 2 server over UDP that serves folders of
// this machine as a Pioneer player's exports ("/C/" for the USB stick, "/B/" for the SD card),
// with the portmapper, the mount service and NFS answered on one socket (the portmapper's GETPORT
// names that same port for mount and NFS). Paths travel in UTF-16LE as the players speak them.
// Used by the simulated booth and the tests; the faults in ServerOptions exercise a client's
// retries and checks.
//
// A file handle is 32 bytes whose first 4 name an entry of the server's handle table (an export
// and the names below it); a handle under an export that was removed or replaced is stale. A
// LOOKUP name is one path step: "", ".", "..", and names holding '/', '\' or NUL are not found, so
// nothing outside an export's folder can be named. The exports may change while the server runs
// (a medium inserted or ejected); every member may be called from any thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace tavelo::nfs {

struct ServerOptions {
    std::string address = "127.0.0.1";  // the IPv4 address to bind
    std::uint16_t port = 0;             // 0: one the system picks
    // Faults for tests:
    int drop_first = 0;                 // datagrams ignored before the first answer
    bool stray_reply_first = false;     // a reply with another id before each answer
    std::uint32_t accept_status = 0;    // non-zero: every call answered "not accepted"
    std::uint32_t verifier_length = 0;  // the length of the verifier in replies
    bool hide_sizes = false;            // LOOKUP reports a size of 0
};

class Server {
  public:
    using Exports = std::map<std::string, std::filesystem::path>;  // "/C/" -> the folder served
    // Binds and starts answering on a thread of its own; throws std::runtime_error when the
    // address cannot be bound.
    explicit Server(Exports exports, ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const { return _port; }
    // A medium inserted (or replaced) under `export_path`, or taken out.
    void set_export(const std::string& export_path, std::filesystem::path folder);
    void remove_export(const std::string& export_path);
    // Answered calls of an NFS or mount procedure (4 LOOKUP, 6 READ, 1 MNT, 5 EXPORT).
    int calls(std::uint32_t procedure) const;
    int datagrams() const { return _datagrams; }

    // The reply to one call datagram; empty for a datagram that is not a call to one of the
    // three programs (it is then left unanswered, as a player does).
    std::vector<std::uint8_t> answer(std::span<const std::uint8_t> call);

  private:
    struct Handle {
        std::string export_path;
        std::filesystem::path folder;  // the export's folder when the handle was made
        std::filesystem::path below;   // the names looked up from the export's root
    };
    void _serve();
    std::uint32_t _handle_for(const Handle& h) REQUIRES(_m);
    // The entry a handle names now, or empty when it is stale.
    std::filesystem::path _resolve(std::uint32_t index) const REQUIRES(_m);

    ServerOptions _options;
    int _fd = -1;
    std::uint16_t _port = 0;
    std::atomic<bool> _stop{false};
    std::atomic<int> _datagrams{0};
    mutable core::Mutex _m;
    Exports _exports GUARDED_BY(_m);
    std::vector<Handle> _handles GUARDED_BY(_m);
    std::map<std::pair<std::string, std::string>, std::uint32_t> _handle_index GUARDED_BY(_m);
    std::map<std::uint32_t, int> _calls GUARDED_BY(_m);
    std::thread _thread;
};

}  // namespace tavelo::nfs
