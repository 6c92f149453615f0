// Writes seeds for the NFS fuzz target from our own messages:
//   nfs_write_seed_corpus FOLDER
// FOLDER/nfs: the client's calls (GETPORT, EXPORT, MNT, LOOKUP, READ) after a 0 byte, and the
// players' server's replies to them after a 1 byte. The server answers in memory: nothing is
// sent.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "devices/nfs/nfs_server.h"
#include "devices/nfs/prolink_nfs.h"
#include "fixtures/temp_dir.h"

namespace fs = std::filesystem;
using namespace tavelo::nfs;

namespace {

void write(const fs::path& p, std::uint8_t side, const Bytes& b) {
    std::ofstream out(p, std::ios::binary);
    out.put(static_cast<char>(side));
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: nfs_write_seed_corpus FOLDER\n";
        return 2;
    }
    const fs::path out = fs::path(argv[1]) / "nfs";
    fs::create_directories(out);
    tavelo::fixtures::TempDir stick;
    fs::create_directories(stick.path() / "PIONEER" / "rekordbox");
    std::ofstream(stick.path() / "PIONEER" / "rekordbox" / "export.pdb") << std::string(1500, 'x');
    Server server({{"/C/", stick.path()}});
    std::uint32_t xid = 100;
    auto both = [&](const std::string& name, std::uint32_t program, std::uint32_t version,
                    std::uint32_t procedure, const Bytes& args) {
        const Bytes call = rpc_call(++xid, program, version, procedure, args, 0x5EED);
        const Bytes reply = server.answer(call);
        write(out / ("call-" + name), 0, call);
        write(out / ("reply-" + name), 1, reply);
        return parse_reply(reply, xid);
    };
    both("getport", PROG_PORTMAP, 2, PROC_GETPORT, getport_args(PROG_MOUNT, 1));
    both("export", PROG_MOUNT, 1, PROC_EXPORT, {});
    const FileHandle root =
        parse_fhandle_status(both("mnt", PROG_MOUNT, 1, PROC_MNT, mount_args("/C/")));
    FileHandle at = root;
    for (const auto& name : DB_PATH)
        at = parse_lookup(both("lookup-" + name, PROG_NFS, 2, PROC_LOOKUP, lookup_args(at, name)))
                 .handle;
    both("read", PROG_NFS, 2, PROC_READ, read_args(at, 1280, READ_SIZE));
    both("lookup-missing", PROG_NFS, 2, PROC_LOOKUP, lookup_args(root, ".."));
    return 0;
}
