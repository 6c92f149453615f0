// The players' database service: fields and messages byte for byte, the stream parser over
// bytes in any pieces and its errors, the metadata of a rendered menu, and the client against
// a database service of our own on 127.0.0.1 (answers, nothing known, refusals, silence).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "devices/prolink/db_messages.h"
#include "devices/prolink/db_server.h"
#include "devices/prolink/db_service.h"
#include "devices/prolink/db_service_server.h"
#include "devices/prolink/prolink_packets.h"

namespace tavelo::prolink {
namespace {

// Reads the text two hex digits at a time and skips spaces, so the expected bytes can be grouped
// by field: "0f 05" gives 0x0f, 0x05. A space may stand only between pairs, since inside one it
// cuts the number short, and a single digit left over at the end is dropped without an error.
Bytes hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); ++i) {
        if (h[i] == ' ') continue;
        out.push_back(std::uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
        ++i;
    }
    return out;
}

// Joins the parts in order with nothing between them, which lets a test build streams the message
// builder would not give, such as a message with fewer arguments than it announces.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(DbFields, EncodedByteForByte) {
    // The tag tells the width of a number: 0x0f for one byte, 0x10 for two, 0x11 for four, which
    // is the default. The value follows with its high byte first.
    EXPECT_EQ(db_number(5, 1), hex("0f05"));
    EXPECT_EQ(db_number(5, 2), hex("100005"));
    EXPECT_EQ(db_number(1), hex("1100000001"));
    EXPECT_EQ(db_blob({}), hex("1400000000"));
    // The count is in UTF-16 units and includes the closing zero unit, so an empty string counts 1
    // and "Hi" counts 3 (0048, 0069, 0000).
    EXPECT_EQ(db_string(""), hex("260000000100 00"));
    EXPECT_EQ(db_string("Hi"), hex("26000000030048006900 00"));
    // A value that does not fit its width is refused instead of cut, and so is a width that has no
    // tag.
    EXPECT_THROW(db_number(256, 1), std::invalid_argument);
    EXPECT_THROW(db_number(1, 3), std::invalid_argument);
    // In order: magic, transaction, kind as a two-byte number, argument count, a blob of argument
    // tags, then the arguments. The blob is 12 bytes (0x0c) even for one argument, with zeros
    // after the tags in use.
    EXPECT_EQ(db_message(DB_SETUP_TX, MSG_SETUP, {{TAG_NUMBER, db_number(3)}}),
              hex("11872349ae 11fffffffe 100000 0f01 140000000c 0600000000000000000000 00"
                  "1100000003"));
    // Each argument takes one byte of the result, the first one the highest.
    EXPECT_EQ(dmst(3, 1, 2, 1), 0x03010201u);
    // The length in front is 15: the 14 letters and the closing zero byte.
    EXPECT_EQ(db_port_query(),
              cat({hex("0000000f"),
                   Bytes{'R', 'e', 'm', 'o', 't', 'e', 'D', 'B', 'S', 'e', 'r', 'v', 'e', 'r'},
                   hex("00")}));
}

// A well-formed request with two number arguments. The tests tell these messages apart by
// transaction, and 117 is args[1].
Bytes metadata_request(std::uint32_t tx) {
    return db_message(tx, MSG_METADATA,
                      {{TAG_NUMBER, db_number(dmst(3, 1, 3, 1))}, {TAG_NUMBER, db_number(117)}});
}

TEST(DbStream, MessagesFromBytesInAnyPieces) {
    Bytes stream =
        cat({metadata_request(1), db_menu_item(2, ITEM_TITLE, 0, "Rain ☂"), metadata_request(3)});
    auto whole = parse_db_messages(stream);
    ASSERT_EQ(whole.messages.size(), 3u);
    // The consumed count is what a caller may drop from its buffer; the bytes after it have to be
    // kept and parsed again with what comes next.
    EXPECT_EQ(whole.consumed, stream.size());
    EXPECT_EQ(whole.messages[1].kind, MSG_MENU_ITEM);
    // The umbrella is three bytes in UTF-8 but one UTF-16 unit on the wire, so this fails if bytes
    // and units are mixed up in either direction.
    EXPECT_EQ(std::get<std::string>(whole.messages[1].args[3]), "Rain ☂");
    EXPECT_EQ(std::get<std::uint32_t>(whole.messages[2].args[1]), 117u);

    // Cut at every byte: the first piece gives the messages it holds whole, and the rest
    // completes them.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        auto first = parse_db_messages(std::span(stream).first(cut));
        // The second parse starts at the first byte not consumed, not at the cut, because a
        // message cut in two is read again from its magic.
        Bytes rest(stream.begin() + std::ptrdiff_t(first.consumed), stream.end());
        auto second = parse_db_messages(rest);
        EXPECT_EQ(first.messages.size() + second.messages.size(), 3u) << "cut at " << cut;
        EXPECT_EQ(second.consumed, rest.size()) << "cut at " << cut;
    }
}

TEST(DbStream, ShortMessagesAndErrors) {
    // Three arguments announced, the stream ends after two: complete when the missing one is a
    // blob, waiting when it is a number.
    auto two_of_three = [](std::uint8_t third_tag) {
        Bytes tags = {TAG_NUMBER, TAG_NUMBER, third_tag};
        // Three tags are in use, but the blob keeps its full 12 bytes, as in a message from the
        // builder.
        tags.resize(12, 0);
        return cat({db_number(DB_MAGIC), db_number(9), db_number(MSG_MENU_ITEM, 2), db_number(3, 1),
                    db_blob(tags), db_number(1), db_number(2)});
    };
    Bytes blob_tail = two_of_three(TAG_BLOB);
    auto done = parse_db_messages(blob_tail);
    ASSERT_EQ(done.messages.size(), 1u);
    EXPECT_EQ(done.messages[0].args.size(), 2u);
    Bytes number_tail = two_of_three(TAG_NUMBER);
    auto waiting = parse_db_messages(number_tail);
    EXPECT_TRUE(waiting.messages.empty());
    // Nothing is consumed while a message waits, not even its header, so the next parse finds the
    // magic at the start again.
    EXPECT_EQ(waiting.consumed, 0u);

    // Twelve announced, two present, the next message's magic follows.
    Bytes tags(12, TAG_NUMBER);
    Bytes early =
        cat({db_number(DB_MAGIC), db_number(9), db_number(MSG_MENU_ITEM, 2), db_number(12, 1),
             db_blob(tags), db_number(1), db_number(2), metadata_request(10)});
    // The magic is itself a four-byte number field, just like the third argument announced here.
    // Only its value shows that the first message ended after two.
    auto both = parse_db_messages(early);
    ASSERT_EQ(both.messages.size(), 2u);
    EXPECT_EQ(both.messages[0].args.size(), 2u);
    EXPECT_EQ(both.messages[1].transaction, 10u);

    // A string whose count reaches past the buffer waits for more.
    Bytes long_string = cat({metadata_request(1), hex("11872349ae 1100000002 104101 0f01"),
                             db_blob(Bytes{TAG_STRING}), hex("26000000ff0041")});
    auto partial = parse_db_messages(long_string);
    // The string announces 255 units, which is 510 bytes, and two are there. The request in front
    // of it is still delivered, and consumed stops at its end.
    EXPECT_EQ(partial.messages.size(), 1u);
    EXPECT_EQ(partial.consumed, metadata_request(1).size());

    struct Bad {
        Bytes bytes;
        std::string error;
    };
    // A known field that is not the magic at the start of a message means lost framing; an unknown
    // tag is reported by its value, even when it is the only byte there.
    for (const auto& b : std::vector<Bad>{{hex("1100000005 1100000001"), "lost framing"},
                                          {hex("0f05"), "lost framing"},
                                          {hex("00"), "unknown dbserver field type 0x00"},
                                          {hex("1f"), "unknown dbserver field type 0x1f"}}) {
        try {
            parse_db_messages(b.bytes);
            ADD_FAILURE() << "no error for " << b.error;
        } catch (const DbProtocolError& e) {
            EXPECT_EQ(e.what(), b.error);
        }
    }
}

TEST(DbMetadata, FromMenuItems) {
    // The reader finds the number at index 1, the text at index 3 and the kind at index 6, so an
    // item needs all seven values.
    auto item = [](int kind, std::uint32_t number, std::string text) {
        return std::vector<DbValue>{0u, number, 0u, text, 0u, std::string(), std::uint32_t(kind)};
    };
    // Covers the rules in one menu: the later of two titles wins, a tempo is in hundredths (12850
    // is 128.5), a duration of 0 means not known, and an unknown kind or an item of six values,
    // which has no index 6, is passed over.
    TrackMetadata md = metadata_from_items({item(ITEM_TITLE, 0, "First"),
                                            item(ITEM_TITLE, 0, "Rain"),
                                            item(ITEM_ARTIST, 0, "Kerri Chandler"),
                                            item(ITEM_KEY, 0, "Fm"),
                                            item(ITEM_TEMPO, 12850, ""),
                                            item(ITEM_DURATION, 0, ""),
                                            item(99, 5, "ignored"),
                                            {0u, 1u, 0u, std::string("short"), 0u, 4u}});
    EXPECT_EQ(md.title, "Rain");
    EXPECT_EQ(md.artist, "Kerri Chandler");
    EXPECT_EQ(md.key, "Fm");
    EXPECT_EQ(md.bpm, 128.5);
    EXPECT_FALSE(md.duration_s);
    EXPECT_EQ(metadata_from_items({item(ITEM_DURATION, 301, "")}).duration_s, 301);
}

// Each field set here has a value, so one lost or mixed up between server and client breaks the
// comparison as a whole.
const TrackMetadata RAIN{.title = "Rain",
                         .artist = "Kerri Chandler",
                         .album = "Rain EP",
                         .genre = "Deep House",
                         .key = "Fm",
                         .duration_s = 301,
                         .bpm = 124.0};

// The server's whole collection: track 117 in slot 3. Any other slot or id counts as nothing
// known.
std::optional<TrackMetadata> lookup(int slot, std::uint32_t id) {
    if (slot == 3 && id == 117) return RAIN;
    return std::nullopt;
}

TEST(DbClient, AsksAPlayerForATrack) {
    // The client takes the port from the running server, so the server is made first; being
    // destroyed last, it also outlives the client.
    DbServiceServer player("127.0.0.1", lookup, {}, 0);
    DBServer db("127.0.0.1", 3, 5.0, player.query_port());
    db.open();
    EXPECT_EQ(db.metadata(3, 117), RAIN);
    // Nothing for that track: no render request follows.
    EXPECT_EQ(db.metadata(2, 117), std::nullopt);
    db.close();
    // A second close has to do nothing.
    db.close();
    // Both lookups sent a metadata request, but only the one that found a track went on to render.
    EXPECT_EQ(player.requests_of(MSG_METADATA), 2);
    EXPECT_EQ(player.requests_of(MSG_RENDER), 1);
}

TEST(DbClient, ErrorsOfThePlayer) {
    struct Case {
        const char* what;
        DbServiceFaults faults;
        std::string error;
    };
    // Each fault gets a server and a client of its own, so a failed open leaves nothing behind for
    // the next case.
    for (const auto& c : std::vector<Case>{
             {"greeting", {.bad_greeting = true}, "unexpected dbserver greeting"},
             {"setup", {.refuse_setup = true}, "dbserver refused our player number (0x4001)"}}) {
        DbServiceServer player("127.0.0.1", lookup, c.faults, 0);
        DBServer db("127.0.0.1", 3, 5.0, player.query_port());
        try {
            db.open();
            ADD_FAILURE() << c.what;
        } catch (const DbConnectionError& e) {
            EXPECT_EQ(e.what(), c.error) << c.what;
        }
    }
    // A player that stops answering: the time-out ends the wait.
    DbServiceServer silent("127.0.0.1", lookup, {.silent = true}, 0);
    DBServer db("127.0.0.1", 3, 0.2, silent.query_port());
    // The silent server still completes the opening, so the wait that runs out is the one for the
    // metadata answer. The 0.2 s limit keeps the test short.
    db.open();
    try {
        db.metadata(3, 117);
        ADD_FAILURE() << "no time-out";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ETIMEDOUT);
    }
}

}  // namespace
}  // namespace tavelo::prolink

namespace tavelo::prolink {
namespace {

// Takes the bytes as they are: binary mode and stream buffer iterators neither convert line ends
// nor skip white space. A file that cannot be opened gives an empty result.
Bytes slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Every seed and every input that ever made a fuzz target fail runs through the readers as the
// targets run them; under the sanitizer build this is what catches a read past the end.
TEST(ProlinkFuzzInputs, Replay) {
    namespace fs = std::filesystem;
    const fs::path source(TAVELO_SOURCE_DIR);
    int files = 0;
    for (const char* target : {"prolink_packets", "prolink_db_stream"}) {
        for (const auto& folder :
             {source / "fuzz/corpus" / target, source / "fuzz/regressions" / target}) {
            if (!fs::exists(folder)) continue;
            for (const auto& entry : fs::directory_iterator(folder)) {
                SCOPED_TRACE(entry.path().string());
                // Counted before reading, so an empty input counts as well.
                ++files;
                Bytes b = slurp(entry.path());
                if (std::string(target) == "prolink_packets") {
                    // Both packet readers get each file, whichever kind it was made for. The
                    // results are not looked at; the run itself is the test.
                    read_keepalive(b);
                    read_cdj_status(b);
                    continue;
                }
                // The parser is given the input without its first byte. An empty file has none to
                // leave out, and subspan(1) as well as the size minus one below need at least one
                // byte.
                if (b.empty()) continue;
                try {
                    auto whole = parse_db_messages(std::span(b).subspan(1));
                    EXPECT_LE(whole.consumed, b.size() - 1);
                } catch (const DbProtocolError&) {
                }
            }
        }
    }
    // Folders that do not exist are skipped above, so without this a wrong source path would pass
    // with nothing replayed.
    EXPECT_GE(files, 7);
}

}  // namespace
}  // namespace tavelo::prolink
