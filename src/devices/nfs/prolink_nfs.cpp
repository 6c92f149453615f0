/*
 * Fetches files from a player's media share as an NFS version 2 client over UDP. Encoder and
 * Decoder wrap the RPC library's XDR streams; the free functions use them to build arguments and
 * parse results without touching a socket. Client::call sends one request, repeats it on silence
 * and matches the reply by transaction id; port_of, exports and fetch are built on it. fetch
 * mounts the export, looks up one name at a time and then reads in pieces. Protocol trouble and
 * silence surface as NFSError, socket failures as std::system_error.
 */
#include "devices/nfs/prolink_nfs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <system_error>

#include "core/bytes.h"

namespace tavelo::nfs {
namespace {

constexpr std::size_t MAX_DATAGRAM = 65536;
constexpr std::uint32_t MOUNT_VERSION = 1;
constexpr std::uint32_t NFS_VERSION = 2;
constexpr std::uint32_t PORTMAP_VERSION = 2;

// An XDR memory stream over a buffer of its own, for encoding.
class Encoder {
  public:
    // The room is fixed: a memory stream does not grow, and an encode that does not fit fails.
    // Each caller has to pass enough for what it writes.
    explicit Encoder(std::size_t room = 1024) : _buf(room) {
        xdrmem_create(&_x, reinterpret_cast<char*>(_buf.data()), static_cast<u_int>(_buf.size()),
                      XDR_ENCODE);
    }
    ~Encoder() { xdr_destroy(&_x); }
    XDR* xdr() { return &_x; }
    Bytes take() {
        // The position is the number of bytes written, so this cuts off the unused room. The
        // stream still points at the buffer given away, so nothing may be encoded after this.
        _buf.resize(xdr_getpos(&_x));
        return std::move(_buf);
    }

  private:
    Bytes _buf;
    XDR _x;
};

// An XDR memory stream over bytes it does not own, for decoding; XDR never reads past them.
class Decoder {
  public:
    explicit Decoder(ByteSpan bytes) : _bytes(bytes) {
        // XDR takes a plain `char*` for both directions; when decoding it only reads through it.
        xdrmem_create(&_x, const_cast<char*>(reinterpret_cast<const char*>(bytes.data())),
                      static_cast<u_int>(bytes.size()), XDR_DECODE);
    }
    ~Decoder() { xdr_destroy(&_x); }
    XDR* xdr() { return &_x; }
    std::uint32_t u32(const char* what) {
        u_int v = 0;
        if (!xdr_u_int(&_x, &v)) throw NFSError(std::string(what) + " cut short");
        return v;
    }
    // Opaque data of variable length, at most `max` bytes, copied.
    Bytes opaque(const char* what, u_int max = MAX_DATAGRAM) {
        // No more than the input's own size is set aside, whatever length the data claims. The
        // extra byte keeps the pointer non-null for empty input, because xdr_bytes allocates
        // memory of its own when given a null pointer.
        Bytes out(std::min<std::size_t>(max, _bytes.size()) + 1);
        char* p = reinterpret_cast<char*>(out.data());
        u_int len = 0;
        // Fails both when the data ends early and when the claimed length exceeds the limit. On
        // success the padding has been consumed too.
        if (!xdr_bytes(&_x, &p, &len, static_cast<u_int>(out.size() - 1)))
            throw NFSError(std::string(what) + " cut short");
        out.resize(len);
        return out;
    }
    template <std::size_t N>
    std::array<std::uint8_t, N> fixed(const char* what) {
        std::array<std::uint8_t, N> out{};
        // The XDR argument leads this call to the RPC library's function, not to the one of the
        // same name in this namespace.
        if (!xdr_opaque(&_x, reinterpret_cast<char*>(out.data()), N))
            throw NFSError(std::string(what) + " cut short");
        return out;
    }
    ByteSpan rest() const { return _bytes.subspan(std::min<std::size_t>(pos(), _bytes.size())); }
    std::size_t pos() const { return xdr_getpos(const_cast<XDR*>(&_x)); }

  private:
    ByteSpan _bytes;
    XDR _x;
};

Bytes _utf16le(const std::string& utf8) {
    core::ByteWriter w;
    w.utf16_le(utf8);
    return w.take();
}

std::string _from_utf16le(const Bytes& b) {
    core::ByteReader r(b);
    // An odd last byte is left out, and text that cannot be decoded becomes an empty string.
    return r.utf16_le(b.size() / 2).value_or(std::string());
}

void _put_u32(Encoder& e, std::uint32_t v) {
    // The XDR routines take a pointer in both directions, hence the local copy.
    u_int x = v;
    xdr_u_int(e.xdr(), &x);
}

// The results stay in the stream for the caller: the reply's header ends where they begin.
bool_t _leave_results(XDR*, ...) { return TRUE; }

Bytes _concat(Bytes a, ByteSpan b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

Bytes xdr_opaque(ByteSpan data) {
    // Eight spare bytes cover the 4-byte length and up to 3 bytes of padding: 5 bytes of data need
    // 4 + 5 + 3 = 12 of the 13 available.
    Encoder e(data.size() + 8);
    char* p = const_cast<char*>(reinterpret_cast<const char*>(data.data()));
    u_int len = static_cast<u_int>(data.size());
    if (!xdr_bytes(e.xdr(), &p, &len, len)) throw NFSError("opaque data too long");
    return e.take();
}

Bytes rpc_call(std::uint32_t xid, std::uint32_t program, std::uint32_t version,
               std::uint32_t procedure, ByteSpan arguments, std::uint32_t stamp) {
    // The Unix credentials: the stamp, an empty machine name, user 0, group 0, no groups.
    Encoder cred(64);
    char machine[] = "";
    authunix_parms parms{};
    parms.aup_time = stamp;
    parms.aup_machname = machine;
    if (!xdr_authunix_parms(cred.xdr(), &parms)) throw NFSError("credentials do not encode");
    Bytes cred_body = cred.take();

    rpc_msg msg{};
    msg.rm_xid = xid;
    msg.rm_direction = CALL;
    msg.rm_call.cb_rpcvers = RPC_MSG_VERSION;
    msg.rm_call.cb_prog = program;
    msg.rm_call.cb_vers = version;
    msg.rm_call.cb_proc = procedure;
    msg.rm_call.cb_cred.oa_flavor = AUTH_UNIX;
    // `msg` only points at the credentials, so `cred_body` must live until the call is encoded.
    msg.rm_call.cb_cred.oa_base = reinterpret_cast<char*>(cred_body.data());
    msg.rm_call.cb_cred.oa_length = static_cast<u_int>(cred_body.size());
    msg.rm_call.cb_verf.oa_flavor = AUTH_NULL;
    msg.rm_call.cb_verf.oa_base = nullptr;
    msg.rm_call.cb_verf.oa_length = 0;
    // The header takes 60 bytes: 24 for six words, 28 for the credentials with their 20-byte body,
    // and 8 for the empty verifier.
    Encoder e(128);
    if (!xdr_callmsg(e.xdr(), &msg)) throw NFSError("call does not encode");
    // The arguments arrive already encoded and are appended as they are; xdr_callmsg writes only
    // the header.
    return _concat(e.take(), arguments);
}

std::optional<std::uint32_t> reply_xid(ByteSpan datagram) {
    // Too short to hold an id; call() then passes over the datagram like any other that does not
    // match.
    if (datagram.size() < 4) return std::nullopt;
    return Decoder(datagram).u32("reply");
}

Bytes parse_reply(ByteSpan reply, std::uint32_t xid) {
    // The first three words are read separately because `msg` below is prepared for an accepted
    // reply. Accepted and denied replies share a union, so a denied one must be turned away before
    // xdr_replymsg sees it.
    Decoder head(reply);
    if (reply.size() < 12 || head.u32("reply") != xid || head.u32("reply") != REPLY)
        throw NFSError("not the reply we asked for");
    if (head.u32("reply") != MSG_ACCEPTED) throw NFSError("RPC call denied");
    // The verifier (at most 400 bytes) goes into a buffer of ours, so XDR allocates nothing.
    char verifier[MAX_AUTH_BYTES];
    rpc_msg msg{};
    msg.acpted_rply.ar_verf.oa_base = verifier;
    msg.acpted_rply.ar_results.where = nullptr;
    // xdr_replymsg calls this to decode the results of a successful reply. It consumes nothing, so
    // `d.rest()` below begins exactly at the results.
    msg.acpted_rply.ar_results.proc = _leave_results;
    Decoder d(reply);
    if (!xdr_replymsg(d.xdr(), &msg)) throw NFSError("RPC reply cut short");
    // XDR stores the status as it came, and a player may send one the enum does not name: its
    // bytes are read as a number, never loaded as the enum.
    std::uint32_t status = 0;
    static_assert(sizeof status == sizeof msg.acpted_rply.ar_stat);
    std::memcpy(&status, &msg.acpted_rply.ar_stat, sizeof status);
    if (status != SUCCESS) throw NFSError("RPC call not accepted (" + std::to_string(status) + ")");
    const auto rest = d.rest();
    // Copied, because `reply` is only a view of the caller's receive buffer.
    return Bytes(rest.begin(), rest.end());
}

Bytes getport_args(std::uint32_t program, std::uint32_t version) {
    Encoder e(16);
    // The last word is the port, which a query leaves at 0. Four words fill the 16 bytes exactly.
    for (std::uint32_t v : {program, version, IPPROTO_UDP_NUMBER, 0u}) _put_u32(e, v);
    return e.take();
}

Bytes mount_args(const std::string& export_path) { return xdr_opaque(_utf16le(export_path)); }

Bytes lookup_args(const FileHandle& folder, const std::string& name) {
    Bytes out(folder.begin(), folder.end());
    // The handle has a fixed size and goes out without a length, while the name carries one: "ab"
    // becomes 4 bytes of UTF-16 behind a 4-byte length.
    return _concat(std::move(out), xdr_opaque(_utf16le(name)));
}

Bytes read_args(const FileHandle& file, std::uint32_t offset, std::uint32_t count) {
    Encoder e(16);
    // The third word is the total count, which NFS version 2 defines but does not use.
    for (std::uint32_t v : {offset, count, 0u}) _put_u32(e, v);
    return _concat(Bytes(file.begin(), file.end()), e.take());
}

std::uint32_t parse_port(ByteSpan result) { return Decoder(result).u32("port reply"); }

std::vector<std::string> parse_exports(ByteSpan result) {
    Decoder d(result);
    std::vector<std::string> out;
    // A 1 announces another entry and anything else ends the list. The group names after each
    // export are read and dropped, since the next export begins only behind them. A list without
    // its end marker throws.
    while (d.u32("export list") == 1) {
        out.push_back(_from_utf16le(d.opaque("export list")));
        while (d.u32("export list") == 1) d.opaque("export list");
    }
    return out;
}

FileHandle parse_fhandle_status(ByteSpan result) {
    Decoder d(result);
    // On an error the reply ends after the status, so the status has to be checked before the
    // handle is read.
    if (const auto status = d.u32("mount reply"); status != 0)
        throw NFSError("NFS error " + std::to_string(status));
    return d.fixed<FHANDLE_LEN>("mount reply");
}

LookupResult parse_lookup(ByteSpan result) {
    Decoder d(result);
    if (const auto status = d.u32("lookup reply"); status != 0)
        throw NFSError("NFS error " + std::to_string(status));
    LookupResult out;
    out.handle = d.fixed<FHANDLE_LEN>("lookup reply");
    // Type, mode, links, owner and group fill bytes 0 to 19, and the size follows in big-endian
    // order: 00 00 12 34 is 4660 bytes.
    const auto attributes = d.fixed<FATTR_LEN>("lookup reply");
    // The file size is the fifth word of the attributes.
    out.size = std::uint32_t(attributes[20]) << 24 | attributes[21] << 16 | attributes[22] << 8 |
               attributes[23];
    return out;
}

Bytes parse_read(ByteSpan result) {
    Decoder d(result);
    if (const auto status = d.u32("read reply"); status != 0)
        throw NFSError("NFS read error " + std::to_string(status));
    // Read only to move the stream on to the data behind it.
    d.fixed<FATTR_LEN>("read reply");
    return d.opaque("read reply");
}

Client::Client(std::string address, ClientOptions options)
    : _address(std::move(address)), _options(options) {
    _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (_fd < 0) throw std::system_error(errno, std::generic_category(), "NFS socket");
    std::random_device rd;
    // Clearing the top bit leaves over two billion increments before the id could wrap.
    _xid = rd() & 0x7FFFFFFF;
    _stamp = rd();
}

Client::~Client() { close(); }

void Client::close() {
    if (_fd >= 0) ::close(_fd);
    // Makes a second close, or the destructor after it, do nothing, and lets call() recognise a
    // closed client.
    _fd = -1;
}

Bytes Client::call(std::uint16_t port, std::uint32_t program, std::uint32_t version,
                   std::uint32_t procedure, ByteSpan arguments) {
    if (_fd < 0) throw NFSError("the NFS client is closed");
    // All attempts share this id, so a late answer to the first send is still accepted during the
    // second.
    const std::uint32_t xid = ++_xid;
    const Bytes message = rpc_call(xid, program, version, procedure, arguments, _stamp);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (inet_pton(AF_INET, _address.c_str(), &to.sin_addr) != 1)
        throw NFSError("not an IPv4 address: " + _address);
    Bytes datagram(MAX_DATAGRAM);
    using Clock = std::chrono::steady_clock;
    // `retries` is the total number of sends, so 3 means three and not four; 0 or less still sends
    // once.
    for (int attempt = 0; attempt < std::max(1, _options.retries); ++attempt) {
        if (::sendto(_fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to) < 0)
            throw std::system_error(errno, std::generic_category(), "NFS send to " + _address);
        // Set once per attempt, so a stream of unrelated datagrams cannot prolong the wait.
        const auto deadline = Clock::now() + std::chrono::duration<double>(_options.timeout_s);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // The conversion cuts off fractions, so less than a millisecond left also ends the
            // attempt.
            if (left.count() <= 0) break;
            pollfd p{_fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            // A timeout or a poll error ends only this attempt; the next one sends the message
            // again.
            if (ready <= 0) break;
            const ssize_t n = ::recv(_fd, datagram.data(), datagram.size(), 0);
            if (n < 0) {
                // ECONNREFUSED reports that an earlier send found no listener. The wait goes on to
                // the deadline, and then the request is repeated.
                if (errno == EINTR || errno == EAGAIN || errno == ECONNREFUSED) continue;
                throw std::system_error(errno, std::generic_category(), "NFS receive");
            }
            const ByteSpan got(datagram.data(), static_cast<std::size_t>(n));
            // A datagram with another id, or none, is passed over. Once the id matches there is no
            // further attempt: a refused or damaged reply makes parse_reply throw straight out of
            // here.
            if (reply_xid(got) == xid) return parse_reply(got, xid);
        }
    }
    throw NFSError("no reply from " + _address + ":" + std::to_string(port));
}

std::uint16_t Client::port_of(std::uint32_t program, std::uint32_t version) {
    // The cache is keyed by program alone, so asking later for another version returns the port
    // found first.
    if (auto it = _ports.find(program); it != _ports.end()) return it->second;
    const auto port = parse_port(call(_options.portmap_port, PROG_PORTMAP, PORTMAP_VERSION,
                                      PROC_GETPORT, getport_args(program, version)));
    // Port 0 means the program is not registered; a value above 65535 would be cut to a wrong port
    // by the cast below. Neither reaches the cache, so the next call asks again.
    if (port == 0 || port > 65535)
        throw NFSError("program " + std::to_string(program) + " not offered");
    return _ports[program] = static_cast<std::uint16_t>(port);
}

std::vector<std::string> Client::exports() {
    return parse_exports(
        call(port_of(PROG_MOUNT, MOUNT_VERSION), PROG_MOUNT, MOUNT_VERSION, PROC_EXPORT, {}));
}

Bytes Client::fetch(const std::string& export_path, const std::vector<std::string>& path) {
    // Each step needs the handle from the one before: the mount gives the export's root, and each
    // lookup replaces it with the next entry on the path.
    FileHandle handle =
        parse_fhandle_status(call(port_of(PROG_MOUNT, MOUNT_VERSION), PROG_MOUNT, MOUNT_VERSION,
                                  PROC_MNT, mount_args(export_path)));
    const std::uint16_t nfs = port_of(PROG_NFS, NFS_VERSION);
    std::uint32_t size = 0;
    for (const auto& name : path) {
        const auto found =
            parse_lookup(call(nfs, PROG_NFS, NFS_VERSION, PROC_LOOKUP, lookup_args(handle, name)));
        handle = found.handle;
        // Only the size of the last name survives; with an empty path it stays 0.
        size = found.size;
    }
    // A size of 0 (unknown) reads until a short read.
    Bytes out;
    while (size == 0 || out.size() < size) {
        // The bytes gathered so far serve as the next offset, so parts must be appended whole and
        // in order.
        const Bytes part =
            parse_read(call(nfs, PROG_NFS, NFS_VERSION, PROC_READ,
                            read_args(handle, static_cast<std::uint32_t>(out.size()), READ_SIZE)));
        out.insert(out.end(), part.begin(), part.end());
        // A short part is taken as the end of the file, so READ_SIZE must not exceed what a server
        // returns for one read. When the size is unknown and the file fills exactly two parts, a
        // third, empty read ends the loop.
        if (part.size() < READ_SIZE) break;
    }
    // The last read asks for a full READ_SIZE even when less is due, so a file that has grown
    // since the lookup can return more than `size`.
    if (size != 0 && out.size() > size) out.resize(size);
    return out;
}

std::optional<Bytes> fetch_database(const std::string& address, int slot, ClientOptions options) {
    auto slot_export = std::find_if(SLOT_EXPORTS.begin(), SLOT_EXPORTS.end(),
                                    [&](const auto& s) { return s.first == slot; });
    // An unknown slot is settled before any socket is opened.
    if (slot_export == SLOT_EXPORTS.end()) return std::nullopt;
    Client client(address, options);
    const auto listed = client.exports();
    // An export that is not listed gives an empty result, while an unreachable player or a failed
    // read throws, so callers can tell the two apart.
    if (std::find(listed.begin(), listed.end(), slot_export->second) == listed.end())
        return std::nullopt;
    return client.fetch(slot_export->second);
}

}  // namespace tavelo::nfs
