/*
 * Builds StageLinQ messages with the library's own builders, parses them back, and feeds damaged
 * or cut-up bytes to the same parsers. Discovery and main messages are parsed whole, while
 * StateMap payloads travel behind a 4-byte length that has to be removed before parsing.
 * StreamParser handles both forms and cuts messages out of pieces of any size. A refused message
 * is expected to come with an error text, not just an empty result.
 */
#include <gtest/gtest.h>

#include <random>

#include "devices/stagelinq/stagelinq_messages.h"
#include "devices/stagelinq/stagelinq_stream.h"

namespace sl = tavelo::stagelinq;
using tavelo::core::ByteReader;
using tavelo::core::ByteWriter;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Drops the 4-byte length that framing puts in front, so the input must have at least 4 bytes.
Bytes payload_of(const Bytes& framed) { return Bytes(framed.begin() + 4, framed.end()); }

// Builds an unframed payload by hand: the marker, a big-endian kind, then two length-prefixed
// strings. This allows kinds and JSON that the value builder is not meant to produce.
Bytes statemap_payload(std::uint32_t kind, const std::string& path, const std::string& json) {
    ByteWriter w;
    w.text("smaa").u32_be(kind);
    sl::enc_str(w, path);
    sl::enc_str(w, json);
    return w.take();
}

}  // namespace

TEST(StagelinqStrings, EncodeAndReadBack) {
    // The length counts bytes, not characters, and the text is big-endian UTF-16: one letter gives
    // a length of 2.
    EXPECT_EQ(sl::enc_str("A"), (Bytes{0, 0, 0, 2, 0, 0x41}));
    // Promises 8 bytes but holds 6. The failed read leaves the position at 0, not behind the
    // length it has already looked at.
    const Bytes short_string = {0, 0, 0, 8, 0, 0x41, 0, 0x42, 0, 0x43};
    ByteReader r(short_string);
    EXPECT_FALSE(sl::read_str(r));
    EXPECT_EQ(r.position(), 0u);
    const auto round = sl::enc_str("Déjà vu 🎧");
    ByteReader r2(round);
    EXPECT_EQ(sl::read_str(r2), "Déjà vu 🎧");
    EXPECT_TRUE(r2.at_end());
    // Three bytes are one and a half UTF-16 units; the left-over byte becomes U+FFFD, whose UTF-8
    // form is EF BF BD.
    const Bytes odd = {0, 0, 0, 3, 0, 0x41, 0x42};
    ByteReader r3(odd);
    EXPECT_EQ(sl::read_str(r3), "A\xEF\xBF\xBD");
}

TEST(StagelinqDiscovery, OwnAnnouncementAndRejections) {
    const auto own = sl::build_discovery();
    auto a = sl::parse_discovery(own, "10.0.0.1");
    ASSERT_TRUE(a) << a.error;
    EXPECT_EQ(a->ip, "10.0.0.1");
    EXPECT_EQ(a->token, sl::CLIENT_TOKEN);
    EXPECT_EQ(a->device, "tavelo");
    EXPECT_EQ(a->action, "DISCOVERER_HOWDY_");
    EXPECT_EQ(a->software, "tavelo");
    EXPECT_EQ(a->version, "1.0");
    EXPECT_EQ(a->port, 0);
    EXPECT_FALSE(sl::is_followed_device(*a));

    Bytes not_magic = own;
    not_magic[0] = 'b';
    Bytes version_past_end = own;
    version_past_end.resize(own.size() - 4);  // cuts into the version string
    Bytes no_port = own;
    // One byte less cuts into the port, which must be refused rather than read as another number.
    no_port.resize(own.size() - 1);
    const struct {
        const char* what;
        Bytes bytes;
    } rejected[] = {{"19 bytes", Bytes(own.begin(), own.begin() + 19)},
                    {"other magic", not_magic},
                    {"version past end", version_past_end},
                    {"port past end", no_port},
                    {"empty", {}}};
    for (const auto& c : rejected) {
        auto p = sl::parse_discovery(c.bytes);
        EXPECT_FALSE(p) << c.what;
        EXPECT_FALSE(p.error.empty()) << c.what;
    }

    Bytes trailing = own;
    trailing.push_back(7);  // ends right after the port: the extra byte is not read
    EXPECT_TRUE(sl::parse_discovery(trailing));
}

TEST(StagelinqDiscovery, WhichAnnouncementsAreFollowed) {
    sl::Announcement player{.token = {1},
                            .device = "prime4",
                            .action = "DISCOVERER_HOWDY_",
                            .software = "JP11",
                            .version = "2.0",
                            .port = 4000};
    EXPECT_TRUE(sl::is_followed_device(player));
    // Each copy differs from the accepted player in one field, so a wrong answer can be traced to
    // the action, the software name or the client's own token.
    auto exit = player;
    exit.action = "DISCOVERER_EXIT_";
    auto lights = player;
    lights.software = "SoundSwitch";
    auto ours = player;
    ours.token = sl::CLIENT_TOKEN;
    for (const auto& a : {exit, lights, ours}) EXPECT_FALSE(sl::is_followed_device(a));
    auto back = sl::parse_discovery(sl::build_discovery(player));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->device, "prime4");
    EXPECT_EQ(back->port, 4000);
}

TEST(StagelinqMain, MessagesRoundTripAndGreeting) {
    const sl::Token t = {9, 8, 7};
    const sl::MainMessage messages[] = {sl::ServicesAnnouncement{t, "StateMap", 51000},
                                        sl::Timestamp{t, sl::CLIENT_TOKEN, 123456789},
                                        sl::ServicesRequest{t}};
    for (const auto& m : messages) {
        const auto bytes = sl::build_main(m);
        // The computed length must equal the built size, because a main stream has no separators
        // to cut by.
        EXPECT_EQ(sl::main_message_length(bytes).length, bytes.size());
        auto back = sl::parse_main(bytes);
        ASSERT_TRUE(back) << back.error;
        EXPECT_EQ(back->index(), m.index());
        // Unlike discovery, a main message must fit exactly: one byte more or less is refused.
        Bytes longer = bytes;
        longer.push_back(0);
        EXPECT_FALSE(sl::parse_main(longer));
        EXPECT_FALSE(sl::parse_main(Bytes(bytes.begin(), bytes.end() - 1)));
    }
    EXPECT_EQ(sl::services_request().size(), 20u);
    auto hello = sl::parse_main(sl::service_hello("FileTransfer"));
    ASSERT_TRUE(hello);
    const auto& a = std::get<sl::ServicesAnnouncement>(*hello.value);
    EXPECT_EQ(a.service, "FileTransfer");
    EXPECT_EQ(a.port, 0);
    EXPECT_EQ(a.token, sl::CLIENT_TOKEN);
    // With an unknown number there is no way to tell where the message ends, so this is an error
    // and not a wait for more bytes.
    EXPECT_FALSE(sl::main_message_length(Bytes{0, 0, 0, 7}).error.empty());
}

TEST(StagelinqStatemap, ValuesAreUnwrapped) {
    // A value is taken out of its `string`, `state` or `value` key; an object with none of them
    // stays whole, and bare JSON passes through unchanged.
    const struct {
        std::string json;
        nlohmann::json expected;
    } cases[] = {
        {R"({"string":"X","type":8})", "X"},
        {R"({"state":true,"type":1})", true},
        {R"({"value":0.75,"type":0})", 0.75},
        {R"({"type":2})", nlohmann::json{{"type", 2}}},
        {"5", 5},
        {"null", nullptr},
    };
    for (const auto& c : cases) {
        const auto framed = sl::statemap_value("/Engine/Deck1/Track/SongName", c.json);
        auto v = sl::parse_statemap(payload_of(framed));
        ASSERT_TRUE(v) << c.json << ": " << v.error;
        EXPECT_EQ(v->path, "/Engine/Deck1/Track/SongName");
        EXPECT_EQ(v->value, c.expected) << c.json;
    }
}

TEST(StagelinqStatemap, OtherKindsAndDamage) {
    // `parse_statemap` reports kinds it does not take as errors that name the number, while
    // `read_statemap` below returns the kind and path of a subscription.
    auto ack = sl::parse_statemap(statemap_payload(2001, "/Engine/Deck1/Play", "{}"));
    EXPECT_FALSE(ack);
    EXPECT_EQ(ack.error, "ignored kind 2001");
    const auto sub = sl::statemap_subscribe("/Engine/Deck2/Play");
    auto read = sl::read_statemap(payload_of(sub));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->kind, sl::STATEMAP_SUBSCRIBE);
    EXPECT_EQ(read->path, "/Engine/Deck2/Play");

    Bytes cut = statemap_payload(0, "/Engine/Deck1/Play", "true");
    // The JSON string now declares two bytes more than remain.
    cut.resize(cut.size() - 2);
    const Bytes cases[] = {statemap_payload(0, "/p", "{not json"), cut, Bytes{'s', 'm', 'a', 'a'},
                           Bytes{'s', 'm', 'a', 'b', 0, 0, 0, 0}};
    for (const auto& c : cases) {
        auto v = sl::parse_statemap(c);
        EXPECT_FALSE(v);
        EXPECT_FALSE(v.error.empty());
    }
}

TEST(StagelinqStream, MessagesCutFromAnyPieces) {
    Bytes main_bytes;
    std::vector<Bytes> sent = {sl::services_request(),
                               sl::build_main(sl::ServicesAnnouncement{{1}, "StateMap", 40000}),
                               sl::build_main(sl::Timestamp{{2}, {3}, 99})};
    for (const auto& m : sent) main_bytes.insert(main_bytes.end(), m.begin(), m.end());

    // A service stream opens with an unframed greeting in main-message form; the length-prefixed
    // frames come after it, the last one empty here.
    Bytes service_bytes = sl::service_hello("StateMap");
    std::vector<Bytes> frames = {sl::statemap_subscribe("/Engine/Deck1/Play"),
                                 sl::statemap_value("/Engine/Deck1/Play", "{\"state\":true}"),
                                 sl::frame(Bytes{})};
    for (const auto& f : frames) service_bytes.insert(service_bytes.end(), f.begin(), f.end());

    // The fixed seed gives the same pieces of 1 to 30 bytes on every run, so a failing round can
    // be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 50; ++round) {
        for (auto framing : {sl::Framing::main, sl::Framing::service}) {
            const Bytes& all = framing == sl::Framing::main ? main_bytes : service_bytes;
            sl::StreamParser p(framing);
            std::vector<sl::StreamMessage> got;
            for (std::size_t at = 0; at < all.size();) {
                const std::size_t n = std::min<std::size_t>(all.size() - at, 1 + rng() % 30);
                p.feed({all.data() + at, n});
                at += n;
                while (auto m = p.next()) got.push_back(*m);
            }
            ASSERT_FALSE(p.broken()) << p.error();
            EXPECT_EQ(p.buffered(), 0u);
            if (framing == sl::Framing::main) {
                ASSERT_EQ(got.size(), sent.size());
                for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i].bytes, sent[i]);
            } else {
                ASSERT_EQ(got.size(), 4u);
                EXPECT_TRUE(got[0].greeting);
                for (std::size_t i = 0; i < frames.size(); ++i) {
                    EXPECT_FALSE(got[i + 1].greeting);
                    // Service messages come out without their length, while the main messages
                    // above are returned byte for byte.
                    EXPECT_EQ(got[i + 1].bytes, payload_of(frames[i]));
                }
            }
        }
    }
}

TEST(StagelinqStream, BrokenStreamsStop) {
    sl::StreamParser main(sl::Framing::main);
    main.feed(Bytes{0, 0, 0, 9, 1, 2, 3});
    EXPECT_FALSE(main.next());
    EXPECT_EQ(main.error(), "unknown message 9");
    sl::StreamParser service(sl::Framing::service);
    // A length this large is refused at once instead of being waited for, and the good frame fed
    // afterwards yields nothing: a broken parser stays broken.
    service.feed(Bytes{0xff, 0xff, 0xff, 0xff});
    EXPECT_FALSE(service.next());
    EXPECT_TRUE(service.broken());
    service.feed(sl::frame(Bytes{1}));
    EXPECT_FALSE(service.next());
}
