// The NFS client for the players' media: the messages byte for byte, replies that are not ours,
// refused or cut short, and whole fetches from a test server on loopback (files of one and two
// reads, a size the server hides, a slot not exported, lost and stray datagrams, no server).
#include <gtest/gtest.h>

#include <fstream>

#include "core/bytes.h"
#include "devices/nfs/prolink_nfs.h"
#include "fixtures/nfs_server.h"
#include "fixtures/temp_dir.h"

namespace tavelo::nfs {
namespace {

namespace fs = std::filesystem;

// Every word becomes four big-endian bytes, the unit RPC messages are built from, so expected
// messages can be written as lists of numbers.
Bytes words(std::initializer_list<std::uint32_t> ws) {
    core::ByteWriter w;
    for (auto v : ws) w.u32_be(v);
    return w.take();
}

// Returns the message instead of throwing, so one EXPECT_EQ checks both that a call failed and
// why. Only NFSError is caught; another exception escapes and fails the test.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const NFSError& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(NfsMessages, Layouts) {
    // A four-byte length comes first and the data is padded to a multiple of four: 5 bytes give 4
    // + 8 = 12, 4 bytes need no padding and give 8, and no data leaves just the zero length.
    EXPECT_EQ(xdr_opaque(Bytes(5, 0xAA)).size(), 12u);
    EXPECT_EQ(xdr_opaque(Bytes(4, 0xAA)).size(), 8u);
    EXPECT_EQ(xdr_opaque({}), Bytes(4, 0));
    // The path travels as UTF-16LE, so three characters count as 6 bytes, and two zero bytes pad
    // them to 8.
    EXPECT_EQ(mount_args("/C/"), (Bytes{0, 0, 0, 6, 0x2F, 0, 0x43, 0, 0x2F, 0, 0, 0}));
    const Bytes args{9, 9, 9, 9};
    // In order: id, 0 for a call, RPC version 2, program, its version, procedure. Then a Unix
    // credential of 20 bytes (stamp, empty machine name, user, group, no further groups) and an
    // empty verifier. The arguments follow directly.
    Bytes want = words({77, 0, 2, PROG_MOUNT, 1, PROC_MNT, 1, 20, 0xCAFE, 0, 0, 0, 0, 0, 0});
    want.insert(want.end(), args.begin(), args.end());
    EXPECT_EQ(rpc_call(77, PROG_MOUNT, 1, PROC_MNT, args, 0xCAFE), want);
    // 17 is UDP's protocol number; the port field is left 0 because it is what the call asks for.
    EXPECT_EQ(getport_args(PROG_NFS, 2), words({PROG_NFS, 2, 17, 0}));
    FileHandle h{};
    h[0] = 7;
    const Bytes read = read_args(h, 2560, READ_SIZE);
    // The handle is a fixed 32 bytes without a length in front; offset, count and an unused total
    // follow as three words.
    EXPECT_EQ(read.size(), 32u + 12u);
    EXPECT_EQ(Bytes(read.begin() + 32, read.end()), words({2560, 1280, 0}));
}

TEST(NfsMessages, Replies) {
    // A verifier of 5 bytes takes 8 on the wire; the result follows it.
    Bytes ok = words({5, 1, 0, 0, 5});
    // If only the 5 bytes were skipped and not their padding, the status would still read as 0,
    // but the result would start with three stray zero bytes.
    ok.insert(ok.end(), {1, 2, 3, 4, 5, 0, 0, 0, /* accepted: */ 0, 0, 0, 0});
    const Bytes result = words({0, 42});
    Bytes with_result = ok;
    with_result.insert(with_result.end(), result.begin(), result.end());
    EXPECT_EQ(parse_reply(with_result, 5), result);

    struct Case {
        Bytes reply;
        std::string error;
    };
    const std::vector<Case> cases = {
        {words({6, 1, 0, 0, 0, 0}), "not the reply we asked for"},  // another id
        {words({5, 0, 0, 0, 0, 0}), "not the reply we asked for"},  // a call, not a reply
        {words({5, 1, 1, 0, 0}), "RPC call denied"},
        {words({5, 1, 0, 0, 0, 1}), "RPC call not accepted (1)"},
        {words({5, 1, 0, 0, 0, 7424}), "RPC call not accepted (7424)"},  // no such status
        {words({5, 1, 0, 0, 400}), "RPC reply cut short"},               // verifier past the end
        {words({5, 1}), "not the reply we asked for"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { parse_reply(c.reply, 5); }), c.error);

    // Two exports, the first with one group.
    core::ByteWriter w;
    // A 1 announces another entry and a 0 ends a list, for groups as well as for exports. The
    // reader has to walk past the first export's groups to find the second path.
    w.u32_be(1).bytes(mount_args("/B/")).u32_be(1).bytes(xdr_opaque(Bytes{'a', 'l', 'l'}));
    w.u32_be(0).u32_be(1).bytes(mount_args("/C/")).u32_be(0).u32_be(0);
    EXPECT_EQ(parse_exports(w.data()), (std::vector<std::string>{"/B/", "/C/"}));
    EXPECT_EQ(error_of([] { parse_exports(words({1, 40})); }), "export list cut short");
    EXPECT_EQ(error_of([] { parse_fhandle_status(words({13})); }), "NFS error 13");
    EXPECT_EQ(error_of([] { parse_read(words({5})); }), "NFS read error 5");
    // Status 0 promises a 32-byte handle, but only 8 bytes follow.
    EXPECT_EQ(error_of([] { parse_lookup(words({0, 1, 2})); }), "lookup reply cut short");
}

class NfsFetch : public ::testing::Test {
  protected:
    // Writes the database under the C folder, replacing an earlier one, and keeps the same bytes
    // in data for comparison. The folder returned is the one to export, not the file.
    fs::path stick_with(std::size_t size) {
        const fs::path db = tmp.path() / "C" / "PIONEER" / "rekordbox" / "export.pdb";
        fs::create_directories(db.parent_path());
        data.resize(size);
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
        std::ofstream(db, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(size));
        return tmp.path() / "C";
    }
    // The short timeout keeps tests with lost datagrams quick. The port mapper is looked for on
    // the test server's own port, since the usual one is not in use here.
    ClientOptions fast(const fixtures::FakeNfsServer& s) {
        return {.timeout_s = 0.05, .retries = 4, .portmap_port = s.port()};
    }
    fixtures::TempDir tmp;
    Bytes data;
};

TEST_F(NfsFetch, ReadsTheDatabaseInWholeReads) {
    struct Case {
        std::size_t size;
        bool hide_size;
        int reads;
    };
    // With READ_SIZE at 1280, 3000 bytes take 1280 + 1280 + 440, three reads. At 2560 bytes a
    // known size stops the client after two; with the size hidden only a third, empty read shows
    // the end.
    for (const Case c : {Case{100, false, 1}, Case{2 * READ_SIZE, false, 2}, Case{3000, false, 3},
                         Case{2 * READ_SIZE, true, 3}}) {
        SCOPED_TRACE(std::to_string(c.size) + (c.hide_size ? " (size hidden)" : ""));
        fixtures::FakeNfsServer server({{"/C/", stick_with(c.size)}}, {.hide_sizes = c.hide_size});
        EXPECT_EQ(fetch_database("127.0.0.1", 3, fast(server)), data);
        EXPECT_EQ(server.calls(PROC_READ), c.reads);
        // One lookup for each part of the path: PIONEER, rekordbox, export.pdb.
        EXPECT_EQ(server.calls(PROC_LOOKUP), 3);
    }
}

TEST_F(NfsFetch, ASlotNotExportedIsAbsent) {
    fixtures::FakeNfsServer server({{"/C/", stick_with(10)}});
    // Slot 3 maps to /C/, so slot 2 has no export here. That gives nullopt rather than an error,
    // unlike a missing file on an exported medium, which throws below.
    EXPECT_EQ(fetch_database("127.0.0.1", 2, fast(server)), std::nullopt);
    Client c("127.0.0.1", fast(server));
    EXPECT_EQ(c.exports(), (std::vector<std::string>{"/C/"}));
    EXPECT_EQ(error_of([&] { c.fetch("/C/", {"PIONEER", "nothing.pdb"}); }), "NFS error 2");
}

TEST_F(NfsFetch, LostAndStrayDatagramsAndRefusals) {
    stick_with(2000);
    {
        // Two lost datagrams still leave two of the four tries, and a reply that does not belong
        // to the call must be passed over, not reported as a failure.
        fixtures::FakeNfsServer server({{"/C/", tmp.path() / "C"}},
                                       {.drop_first = 2, .stray_reply_first = true});
        EXPECT_EQ(fetch_database("127.0.0.1", 3, fast(server)), data);
    }
    {
        // Refused at once: one datagram, no second try.
        fixtures::FakeNfsServer server({{"/C/", tmp.path() / "C"}}, {.accept_status = 1});
        EXPECT_EQ(error_of([&] { fetch_database("127.0.0.1", 3, fast(server)); }),
                  "RPC call not accepted (1)");
        EXPECT_EQ(server.datagrams(), 1);
    }
    {
        // Nothing answers: every try times out.
        fixtures::FakeNfsServer server({}, {.drop_first = 1000});
        EXPECT_EQ(error_of([&] { Client("127.0.0.1", fast(server)).exports(); }),
                  "no reply from 127.0.0.1:" + std::to_string(server.port()));
        // The retries setting counts all tries, the first included.
        EXPECT_EQ(server.datagrams(), 4);
    }
}

// The players' side: only what lies in an export's folder can be named, a handle made before a
// medium was ejected or replaced is stale, and an inserted medium is exported at once.
TEST_F(NfsFetch, TheServerServesOnlyTheMediaInItsSlotsNow) {
    // This file lies next to the exported folder, so a server that followed ".." would find it.
    std::ofstream(tmp.path() / "beside.txt") << "not on the stick";
    fs::create_directories(tmp.path() / "C" / "PIONEER");
    std::ofstream(tmp.path() / "C" / "PIONEER" / "notes.txt") << "on the stick";
    fixtures::FakeNfsServer server({{"/C/", tmp.path() / "C"}});
    Client c("127.0.0.1", fast(server));
    EXPECT_EQ(c.fetch("/C/", {"PIONEER", "notes.txt"}).size(), 12u);
    for (const std::vector<std::string>& path : {std::vector<std::string>{"..", "beside.txt"},
                                                 {"PIONEER/notes.txt"},
                                                 {"PIONEER", "..", "..", "beside.txt"},
                                                 {"."},
                                                 {""}})
        EXPECT_EQ(error_of([&] { c.fetch("/C/", path); }), "NFS error 2") << path.front();
    // Looking up a folder succeeds; it is the read that is refused, with the NFS status for a
    // directory.
    EXPECT_EQ(error_of([&] { c.fetch("/C/", {"PIONEER"}); }), "NFS read error 21");

    // Asks the server in memory, without the client, so that handles can be held while the exports
    // change. A fetch by the client would mount again and get new ones.
    auto call = [&](std::uint32_t program, std::uint32_t procedure, const Bytes& args) {
        return parse_reply(server.answer(rpc_call(9, program, 1, procedure, args, 1)), 9);
    };
    const FileHandle root = parse_fhandle_status(call(PROG_MOUNT, PROC_MNT, mount_args("/C/")));
    const FileHandle pioneer =
        parse_lookup(call(PROG_NFS, PROC_LOOKUP, lookup_args(root, "PIONEER"))).handle;
    EXPECT_EQ(parse_port(call(PROG_PORTMAP, PROC_GETPORT, getport_args(PROG_NFS, 2))),
              server.port());
    // Port 0 is the port mapper's answer for a program that is not registered.
    EXPECT_EQ(parse_port(call(PROG_PORTMAP, PROC_GETPORT, getport_args(100099, 1))), 0u);
    EXPECT_TRUE(server.answer(Bytes{1, 2, 3}).empty());

    stick_with(10);
    // The copy also holds PIONEER/notes.txt, so the lookup below can fail only because the handle
    // is old, not because the name is missing.
    fs::copy(tmp.path() / "C", tmp.path() / "D", fs::copy_options::recursive);
    server.set_export("/C/", tmp.path() / "D");  // another stick in the slot
    EXPECT_EQ(error_of([&] {
                  parse_lookup(call(PROG_NFS, PROC_LOOKUP, lookup_args(pioneer, "notes.txt")));
              }),
              "NFS error 70");
    EXPECT_EQ(fetch_database("127.0.0.1", 3, fast(server)), data);
    server.remove_export("/C/");
    EXPECT_EQ(
        error_of([&] { parse_lookup(call(PROG_NFS, PROC_LOOKUP, lookup_args(root, "PIONEER"))); }),
        "NFS error 70");
    // The same client sees each change, so the export list has to be asked for anew on each call.
    EXPECT_TRUE(c.exports().empty());
    server.set_export("/B/", tmp.path() / "C");
    EXPECT_EQ(c.exports(), (std::vector<std::string>{"/B/"}));
}

// The fuzz target's seeds and every input that ever made it fail, run as the target runs them:
// calls (first byte 0) through the players' server, replies (1) through the client's readers.
TEST_F(NfsFetch, FuzzInputsReplay) {
    stick_with(3000);
    fixtures::FakeNfsServer server({{"/C/", tmp.path() / "C"}});
    const fs::path source(TAVELO_SOURCE_DIR);
    int files = 0;
    for (const auto& folder : {source / "fuzz/corpus/nfs", source / "fuzz/regressions/nfs"}) {
        if (!fs::exists(folder)) continue;
        for (const auto& entry : fs::directory_iterator(folder)) {
            SCOPED_TRACE(entry.path().string());
            std::ifstream in(entry.path(), std::ios::binary);
            const Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // One byte for the side and four for the id; with fewer, the id dereferenced below
            // would not exist.
            if (b.size() < 5) continue;
            ++files;
            const ByteSpan rest = ByteSpan(b).subspan(1);
            if (b[0] == 0) {
                const Bytes reply = server.answer(rest);
                // Six words are the least an accepted reply holds: id, type, reply status,
                // verifier kind and length, accept status.
                ASSERT_GE(reply.size(), 24u);
                EXPECT_EQ(reply_xid(reply), reply_xid(rest));
                continue;
            }
            Bytes result;
            const std::string error =
                error_of([&] { result = parse_reply(rest, *reply_xid(rest)); });
            // Our own server's replies are sound; the regressions are not.
            if (folder.parent_path().filename() == "corpus") {
                EXPECT_EQ(error, "(no error)");
            }
            // All readers run on each result, whichever call it answered, and on an empty one if
            // parse_reply threw. An NFSError is a fine outcome; anything else fails the test.
            for (const auto& read : std::vector<std::function<void()>>{
                     [&] { parse_port(result); }, [&] { parse_exports(result); },
                     [&] { parse_fhandle_status(result); }, [&] { parse_lookup(result); },
                     [&] { parse_read(result); }})
                error_of(read);
        }
    }
    // The seed writer makes eight calls (three of them lookups along the database path) and their
    // eight replies, so a missing corpus cannot pass unnoticed.
    EXPECT_GE(files, 16);
}

}  // namespace
}  // namespace tavelo::nfs
