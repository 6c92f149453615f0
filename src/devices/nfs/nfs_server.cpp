/*
 * Answers portmapper, mount and NFS calls on one UDP socket. The constructor binds it and starts a
 * thread that runs _serve, which hands each datagram to answer() and sends back the result; an
 * empty result means silence. answer() writes the RPC reply header, then chooses the body by
 * program and procedure. MNT and LOOKUP enter paths in the handle table, and later calls turn an
 * index back into a path through _resolve. One mutex guards exports, handles and call counts,
 * since the exports may change while calls are being answered.
 */
#include "nfs_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "core/bytes.h"

namespace tavelo::nfs {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// RPC programs and the status values NFS version 2 defines (RFC 1094).
constexpr std::uint32_t PORTMAP = 100000, MOUNT = 100005, NFS = 100003;
// GETPORT belongs to the portmapper, MNT and EXPORT to the mount service, LOOKUP and READ to NFS;
// a number means something only together with its program.
constexpr std::uint32_t GETPORT = 3, MNT = 1, EXPORT = 5, LOOKUP = 4, READ = 6;
constexpr std::uint32_t NFSERR_NOENT = 2, NFSERR_IO = 5, NFSERR_ISDIR = 21, NFSERR_STALE = 70;
constexpr std::uint32_t MAX_READ = 8192;  // NFS_MAXDATA
constexpr std::uint32_t NFREG = 1, NFDIR = 2;

// The length written leaves out the padding: 6 bytes go out as 4 + 6 + 2 = 12.
void put_opaque(core::ByteWriter& w, std::span<const std::uint8_t> b) {
    w.u32_be(static_cast<std::uint32_t>(b.size())).bytes(b).align(4);
}

// A UTF-16LE name in XDR opaque data; absent when it runs past the call.
std::optional<std::string> utf16_of(core::ByteReader& r) {
    const auto len = r.u32_be();
    if (!len || *len > r.remaining()) return std::nullopt;
    auto text = r.utf16_le(*len / 2);
    // An odd last byte is no whole UTF-16 unit, but it must be passed for the alignment to start
    // from the true end.
    r.skip(*len % 2);
    r.align(4);
    return text;
}

Bytes utf16(const std::string& s) {
    core::ByteWriter w;
    w.utf16_le(s);
    return w.take();
}

// The 68 bytes of file attributes: type, mode, links, owner, group, size; the rest zero.
void attributes(core::ByteWriter& w, std::uint32_t type, std::uint32_t size) {
    // The modes are octal and carry the file type in their upper bits, in agreement with `type`.
    w.u32_be(type).u32_be(type == NFDIR ? 040755 : 0100644).u32_be(1).u32_be(0).u32_be(0);
    w.u32_be(size).zeros(68 - 24);
}

void put_handle(core::ByteWriter& w, std::uint32_t index) { w.u32_be(index).zeros(28); }

bool one_step(const std::string& name) {
    // The length 3 is given because the NUL inside the literal would otherwise end the set early.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

}  // namespace

Server::Server(Exports exports, ServerOptions options)
    : _options(std::move(options)), _exports(std::move(exports)) {
    _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(_options.port);
    if (_fd < 0 || inet_pton(AF_INET, _options.address.c_str(), &a.sin_addr) != 1 ||
        ::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // Taken before the close, which may change errno.
        const std::string why = std::strerror(errno);
        // The destructor does not run when a constructor throws, so the socket is closed here.
        if (_fd >= 0) ::close(_fd);
        throw std::runtime_error("the NFS server cannot bind " + _options.address + ":" +
                                 std::to_string(_options.port) + " (" + why + ")");
    }
    socklen_t len = sizeof a;
    ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len);
    // With a requested port of 0, this is the one the system picked.
    _port = ntohs(a.sin_port);
    // Started last, because _serve uses the socket and the other members at once.
    _thread = std::thread([this] { _serve(); });
}

Server::~Server() {
    _stop = true;
    // The thread must be gone before the descriptor is closed. It notices `_stop` after at most
    // one poll timeout, once any call in hand is answered.
    _thread.join();
    ::close(_fd);
}

void Server::set_export(const std::string& export_path, fs::path folder) {
    core::MutexLock lock(_m);
    // Handles made for a previous folder stay in the table but stop resolving, since _resolve
    // compares the folders; setting the same folder again revives them.
    _exports[export_path] = std::move(folder);
}

void Server::remove_export(const std::string& export_path) {
    core::MutexLock lock(_m);
    _exports.erase(export_path);
}

int Server::calls(std::uint32_t procedure) const {
    core::MutexLock lock(_m);
    auto it = _calls.find(procedure);
    return it == _calls.end() ? 0 : it->second;
}

void Server::_serve() {
    Bytes buf(65536);
    while (!_stop) {
        pollfd p{_fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        // Ignored datagrams are counted too. With `drop_first` = 2, the first and second are
        // dropped and the third is answered.
        if (++_datagrams <= _options.drop_first) continue;
        Bytes reply = answer(std::span(buf.data(), static_cast<std::size_t>(n)));
        if (reply.empty()) continue;
        if (_options.stray_reply_first) {
            Bytes stray = reply;
            // XOR with a non-zero value always changes the byte, so the stray id cannot equal the
            // real one.
            stray[3] ^= 0x5A;  // another transaction id
            ::sendto(_fd, stray.data(), stray.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
        ::sendto(_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

std::uint32_t Server::_handle_for(const Handle& h) {
    // The folder is part of the key, so a path under a replaced export gets a new index instead of
    // the stale one. Entries are never removed, which keeps each issued index tied to its path.
    const auto key = std::make_pair(h.export_path, (h.folder / h.below).string());
    auto [it, added] = _handle_index.try_emplace(key, static_cast<std::uint32_t>(_handles.size()));
    if (added) _handles.push_back(h);
    return it->second;
}

fs::path Server::_resolve(std::uint32_t index) const {
    // The index comes from the datagram and may be any number.
    if (index >= _handles.size()) return {};
    const Handle& h = _handles[index];
    auto e = _exports.find(h.export_path);
    if (e == _exports.end() || e->second != h.folder) return {};
    // Joining an empty path would append a trailing separator.
    return h.below.empty() ? h.folder : h.folder / h.below;
}

Bytes Server::answer(std::span<const std::uint8_t> call) {
    // Call header: xid, type 0, RPC version 2, program, version, procedure, then the
    // credentials and the verifier (flavour, length, body padded to 4 bytes each).
    core::ByteReader r(call);
    const auto xid = r.u32_be();
    const auto type = r.u32_be();
    r.skip(4);
    const auto program = r.u32_be().value_or(0);
    r.skip(4);
    const auto procedure = r.u32_be().value_or(0);
    for (int auth = 0; auth < 2; ++auth) {
        r.skip(4);
        // A missing length becomes the largest value, which no datagram can satisfy, so the call
        // is refused below.
        r.skip(r.u32_be().value_or(~0u));
        r.align(4);
    }
    if (!xid || type != 0u || r.failed()) return {};
    if (program != PORTMAP && program != MOUNT && program != NFS) return {};

    core::ByteWriter w;
    w.u32_be(*xid).u32_be(1).u32_be(0);  // a reply, accepted
    w.u32_be(0).u32_be(_options.verifier_length).zeros(_options.verifier_length).align(4);
    // Leaves before the counting at the end, so calls() does not include these replies.
    if (_options.accept_status != 0) {
        w.u32_be(_options.accept_status);
        return w.take();
    }
    w.u32_be(0);
    // Held until the reply is complete, file access included; _handle_for and _resolve require it.
    core::MutexLock lock(_m);
    if (program == PORTMAP && procedure == GETPORT) {
        const auto asked = r.u32_be().value_or(0);
        // Port 0 is the portmapper's way of saying that the program is not registered.
        w.u32_be(asked == MOUNT || asked == NFS ? _port : 0);
    } else if (program == MOUNT && procedure == EXPORT) {
        for (const auto& [path, folder] : _exports) {
            // XDR lists put a 1 before each entry and a 0 after the last. Each export carries an
            // inner list of groups, here with the single name "all".
            w.u32_be(1);
            put_opaque(w, utf16(path));
            w.u32_be(1);
            put_opaque(w, Bytes{'a', 'l', 'l'});
            w.u32_be(0);
        }
        w.u32_be(0);
    } else if (program == MOUNT && procedure == MNT) {
        const auto path = utf16_of(r);
        auto e = path ? _exports.find(*path) : _exports.end();
        if (e == _exports.end()) {
            w.u32_be(NFSERR_NOENT);
        } else {
            w.u32_be(0);
            put_handle(w, _handle_for({e->first, e->second, {}}));
        }
    } else if (program == NFS && (procedure == LOOKUP || procedure == READ)) {
        const auto index = r.u32_be().value_or(~0u);
        r.skip(28);
        const fs::path at = _resolve(index);
        std::error_code ec;
        if (at.empty()) {
            w.u32_be(NFSERR_STALE);
        } else if (procedure == LOOKUP) {
            const auto name = utf16_of(r);
            // The name is checked before it is joined, because joining an absolute path would
            // replace `at` altogether.
            const fs::path found = name && one_step(*name) ? at / *name : fs::path();
            if (found.empty() || !fs::exists(found, ec)) {
                w.u32_be(NFSERR_NOENT);
            } else {
                // A copy, since _handle_for may grow the table and move its entries.
                Handle h = _handles[index];
                h.below /= *name;
                const bool file = fs::is_regular_file(found, ec);
                const auto size = file ? fs::file_size(found, ec) : 0;
                w.u32_be(0);
                put_handle(w, _handle_for(h));
                // `ec` is tested because file_size returns a huge value, not 0, when it fails.
                attributes(w, file ? NFREG : NFDIR,
                           _options.hide_sizes || ec ? 0 : static_cast<std::uint32_t>(size));
            }
        } else if (fs::is_directory(at, ec)) {
            w.u32_be(NFSERR_ISDIR);
        } else {
            const auto offset = r.u32_be().value_or(0);
            // A request for 10000 bytes yields at most 8192; the client has to ask again for the
            // rest.
            const auto count = std::min(r.u32_be().value_or(0), MAX_READ);
            std::ifstream in(at, std::ios::binary);
            Bytes data(count);
            if (in) {
                in.seekg(offset);
                in.read(reinterpret_cast<char*>(data.data()), count);
            }
            // Reading past the end sets the fail bit together with the end bit, and that is a
            // success with fewer bytes. A 100-byte file read from 0 gives 100 bytes; a file that
            // does not open has no end bit and becomes an error.
            if (!in && !in.eof()) {
                w.u32_be(NFSERR_IO);
            } else {
                data.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
                w.u32_be(0);
                attributes(w, NFREG, 0);
                put_opaque(w, data);
            }
        }
    } else {
        // Other procedures of the three programs are neither answered nor counted.
        return {};
    }
    // Counted by procedure number alone, whatever the program, and replies carrying an NFS error
    // count as well.
    ++_calls[procedure];
    return w.take();
}

}  // namespace tavelo::nfs
