// Writes the StageLinQ fuzzers' seeds from the message builders: write_seed_corpus FOLDER makes
// FOLDER/stagelinq_message/ and FOLDER/stagelinq_stream/ (not a test).
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "devices/stagelinq/stagelinq_messages.h"

namespace fs = std::filesystem;
namespace sl = tavelo::stagelinq;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The first byte of a seed is a selector and the rest is the input itself. In the calls below, 0
// goes with discovery, 1 with main messages and 2 with StateMap payloads; 4, 5 and 7 go with the
// streams.
void write(const fs::path& file, std::uint8_t selector, const Bytes& body) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.put(static_cast<char>(selector));
    out.write(reinterpret_cast<const char*>(body.data()),
              static_cast<std::streamsize>(body.size()));
}

// Joins messages without separators, as they follow each other on a connection.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Seeds for single StateMap messages hold the payload alone, so the 4-byte length is cut off; the
// input must be at least that long.
Bytes payload(const Bytes& framed) { return Bytes(framed.begin() + 4, framed.end()); }

}  // namespace

// The seed names and values are fixed here, so a second run into the same folder rewrites the same
// files.
int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const fs::path messages = fs::path(argv[1]) / "stagelinq_message";
    const fs::path streams = fs::path(argv[1]) / "stagelinq_stream";
    const sl::Token unit = {0x8f, 0xba, 0x5c, 0xed, 0x93, 0x81, 0x4d, 0x5c};
    write(messages / "discovery_own", 0, sl::build_discovery());
    write(messages / "discovery_unit", 0,
          sl::build_discovery(sl::Announcement{.token = unit,
                                               .device = "sc6000",
                                               .action = "DISCOVERER_HOWDY_",
                                               .software = "JP13",
                                               .version = "2.3.1",
                                               .port = 42923}));
    const auto announce = sl::build_main(sl::ServicesAnnouncement{unit, "StateMap", 38631});
    const auto stamp = sl::build_main(sl::Timestamp{unit, sl::CLIENT_TOKEN, 0x797e520000000000});
    write(messages / "main_services", 1, announce);
    write(messages / "main_timestamp", 1, stamp);
    write(messages / "main_request", 1, sl::services_request());
    const auto title =
        sl::statemap_value("/Engine/Deck1/Track/SongName", R"({"string":"Strobe","type":8})");
    const auto bpm = sl::statemap_value("/Engine/Deck1/Track/CurrentBPM",
                                        R"({"type":0,"value":121.9754638671875})");
    const auto play = sl::statemap_value("/Engine/Deck2/PlayState", R"({"state":true,"type":1})");
    // A bare number, unlike the wrapped values above, so both JSON forms are among the seeds.
    const auto length = sl::statemap_value("/Engine/Deck2/Track/TrackLength", "8842752");
    // The first entry names std::pair and fixes the element type; the braces after it are
    // converted to that.
    for (const auto& [name, f] : {std::pair{"state_title", title},
                                  {"state_bpm", bpm},
                                  {"state_play", play},
                                  {"state_length", length}})
        write(messages / name, 2, payload(f));
    write(messages / "state_subscribe", 2, payload(sl::statemap_subscribe("/Engine/Deck1/Play")));

    // The announcement is repeated after the timestamp, so the seed returns to a kind already
    // seen.
    write(streams / "main", 4, cat({sl::services_request(), announce, stamp, announce}));
    write(streams / "statemap_client", 5,
          cat({sl::service_hello("StateMap"), sl::statemap_subscribe("/Engine/Deck1/Play"),
               sl::statemap_subscribe("/Engine/Deck2/Track/SongName")}));
    // Frames alone with no greeting in front, unlike the client's side above, which opens with
    // `service_hello`.
    write(streams / "statemap_device", 7, cat({title, bpm, play, length}));
    return 0;
}
