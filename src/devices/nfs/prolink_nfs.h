// A small NFS version 2 client for the media in Pioneer players: ONC RPC over UDP with the
// portmapper (version 2) and the mount service (version 1) in front of NFS. It lists what a
// player exports and copies one file, the rekordbox export database, from a medium. Paths on
// these players travel as UTF-16LE in XDR opaque data.
//
// The message functions are pure (bytes in, values out) and encode and decode through
// libtirpc's XDR memory streams; they throw NFSError for a reply that is short, damaged or not
// the one asked for, and never read past what they were given. The Client owns one UDP socket
// and belongs to one thread at a time; every failure reaches its caller (NFSError, or
// std::system_error for the socket).
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavelo::nfs {

inline constexpr std::uint16_t PORTMAP_PORT = 111;
inline constexpr std::uint32_t PROG_PORTMAP = 100000;  // version 2
inline constexpr std::uint32_t PROG_MOUNT = 100005;    // version 1
inline constexpr std::uint32_t PROG_NFS = 100003;      // version 2
inline constexpr std::uint32_t PROC_GETPORT = 3;
inline constexpr std::uint32_t PROC_MNT = 1;
inline constexpr std::uint32_t PROC_EXPORT = 5;
inline constexpr std::uint32_t PROC_LOOKUP = 4;
inline constexpr std::uint32_t PROC_READ = 6;
inline constexpr std::uint32_t IPPROTO_UDP_NUMBER = 17;
inline constexpr std::uint32_t READ_SIZE = 1280;
inline constexpr std::size_t FHANDLE_LEN = 32;
inline constexpr std::size_t FATTR_LEN = 68;
// The export of the USB slot (3) and of the SD slot (2), in the order they are polled.
inline const std::vector<std::pair<int, std::string>> SLOT_EXPORTS = {{3, "/C/"}, {2, "/B/"}};
inline const std::vector<std::string> DB_PATH = {"PIONEER", "rekordbox", "export.pdb"};

class NFSError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;
using FileHandle = std::array<std::uint8_t, FHANDLE_LEN>;

// ---- Messages ----
// XDR opaque data: the length, the bytes, zero bytes up to a multiple of 4.
Bytes xdr_opaque(ByteSpan data);
// A call with Unix credentials (the stamp, an empty machine name, user and group 0, no groups)
// and an empty verifier, followed by `arguments`.
Bytes rpc_call(std::uint32_t xid, std::uint32_t program, std::uint32_t version,
               std::uint32_t procedure, ByteSpan arguments, std::uint32_t stamp);
// The result bytes of a reply to call `xid`. Throws NFSError "not the reply we asked for",
// "RPC call denied" or "RPC call not accepted ({status})".
Bytes parse_reply(ByteSpan reply, std::uint32_t xid);
// The transaction id a datagram begins with; absent when it is shorter than 4 bytes.
std::optional<std::uint32_t> reply_xid(ByteSpan datagram);

Bytes getport_args(std::uint32_t program, std::uint32_t version);
Bytes mount_args(const std::string& export_path);  // UTF-8 in, UTF-16LE on the wire
Bytes lookup_args(const FileHandle& folder, const std::string& name);
Bytes read_args(const FileHandle& file, std::uint32_t offset, std::uint32_t count);

std::uint32_t parse_port(ByteSpan result);
std::vector<std::string> parse_exports(ByteSpan result);  // export paths as UTF-8
FileHandle parse_fhandle_status(ByteSpan result);         // "NFS error {status}"
struct LookupResult {
    FileHandle handle{};
    std::uint32_t size = 0;
};
LookupResult parse_lookup(ByteSpan result);
Bytes parse_read(ByteSpan result);  // "NFS read error {status}"

// ---- The client ----
struct ClientOptions {
    double timeout_s = 1.0;  // per try
    int retries = 4;
    std::uint16_t portmap_port = PORTMAP_PORT;
};

class Client {
  public:
    // `address`: the player's IPv4 address as text. Opens the socket; throws std::system_error.
    explicit Client(std::string address, ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    void close();

    // The port of a program from the portmapper, cached; "program {n} not offered" for 0.
    std::uint16_t port_of(std::uint32_t program, std::uint32_t version);
    std::vector<std::string> exports();
    // The bytes of the file `path` (one name per step) below `export_path`.
    Bytes fetch(const std::string& export_path, const std::vector<std::string>& path = DB_PATH);

    // One call: sent up to `retries` times, each waiting `timeout_s` for a datagram with this
    // call's id (others are dropped); "no reply from {address}:{port}" after the last try.
    Bytes call(std::uint16_t port, std::uint32_t program, std::uint32_t version,
               std::uint32_t procedure, ByteSpan arguments);

  private:
    std::string _address;
    ClientOptions _options;
    int _fd = -1;
    std::uint32_t _xid = 0;
    std::uint32_t _stamp = 0;
    std::map<std::uint32_t, std::uint16_t> _ports;
};

// The export database of a player's slot (3: USB, 2: SD), or absent when the player does not
// export that slot. The client is closed in every case.
std::optional<Bytes> fetch_database(const std::string& address, int slot = 3,
                                    ClientOptions options = {});

}  // namespace tavelo::nfs
