// libFuzzer target for both sides of the players' NFS: the first byte chooses.
//   0: the rest is a datagram sent to the players' server (portmapper, mount, NFS v2), which
//      serves a small stick; a reply must begin with the call's transaction id and say "reply".
//   1: the rest is a datagram a player sent back; its first 4 bytes are taken as the id asked
//      for, and the result goes through every result reader of the client.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>

#include "devices/nfs/nfs_server.h"
#include "devices/nfs/prolink_nfs.h"

using namespace tavelo;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

nfs::Server& server() {
    static std::unique_ptr<nfs::Server> s = [] {
        const auto root = std::filesystem::temp_directory_path() / "tavelo-fuzz-nfs";
        std::filesystem::create_directories(root / "PIONEER" / "rekordbox");
        std::ofstream(root / "PIONEER" / "rekordbox" / "export.pdb") << std::string(3000, 'x');
        return std::make_unique<nfs::Server>(nfs::Server::Exports{{"/C/", root}});
    }();
    return *s;
}

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
           std::uint32_t(p[3]);
}

template <class F>
void quietly(F f) {
    try {
        f();
    } catch (const nfs::NFSError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const nfs::ByteSpan rest(data + 1, size - 1);
    if (data[0] == 0) {
        const auto reply = server().answer(rest);
        if (!reply.empty())
            check(reply.size() >= 24 && rest.size() >= 4 && be32(reply.data()) == be32(data + 1) &&
                  be32(reply.data() + 4) == 1);
        return 0;
    }
    if (rest.size() < 4) return 0;
    quietly([&] {
        const nfs::Bytes result = nfs::parse_reply(rest, be32(rest.data()));
        check(result.size() <= rest.size());
        quietly([&] { nfs::parse_port(result); });
        quietly([&] { nfs::parse_exports(result); });
        quietly([&] { nfs::parse_fhandle_status(result); });
        quietly([&] { nfs::parse_lookup(result); });
        quietly([&] { check(nfs::parse_read(result).size() <= result.size()); });
    });
    return 0;
}
