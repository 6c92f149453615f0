// tavelo-stagelinq-capture FILE: what a capture of Engine DJ hardware on the network holds, read
// with the code Tavelo's StageLinQ client uses. See --help.
#include <iostream>
#include <string>

#include "core/program_help.h"
#include "devices/capture/pcap_capture.h"
#include "devices/stagelinq/stagelinq_capture.h"

namespace {
namespace core = tavelo::core;
namespace sl = tavelo::stagelinq;

// Turns one capture file into a text report on standard output. main deals with the help and
// version options first, then takes a single file name, has analyse_capture read it, and hands the
// finished report to print. print lists the devices, the chosen states of each deck, the message
// counts and the reasons for unreadable messages. A CaptureError becomes one line on standard
// error and EXIT_FAILED.
const core::ProgramHelp HELP{
    .name = "tavelo-stagelinq-capture",
    .summary =
        "Reads a pcap or pcapng capture of Engine DJ devices (StageLinQ) and prints each "
        "device that announced itself, the services each offered, the last state values "
        "each deck sent, and how many messages could not be read and why.",
    .usage = {"FILE"},
    .notes = {"TCP streams are put back together before their messages are read, so messages "
              "split over segments are read whole."},
};

void print(const sl::CaptureReport& r) {
    std::cout << "devices:\n";
    for (const auto& d : r.devices) {
        std::cout << "  " << d.ann.device << " (" << d.ann.software << " " << d.ann.version
                  << ") at " << d.ann.ip << " port " << d.ann.port << "\n";
        for (const auto& [name, port] : d.services)
            std::cout << "    service " << name << " on port " << port << "\n";
    }
    // The second string of a pair must equal a key of the deck's values exactly; the order of the
    // pairs is the order of the output.
    static const std::pair<const char*, const char*> shown[] = {{"track", "Track/SongName"},
                                                                {"artist", "Track/ArtistName"},
                                                                {"tempo", "Track/CurrentBPM"},
                                                                {"play state", "PlayState"},
                                                                {"play", "Play"},
                                                                {"fader", "ExternalMixerVolume"}};
    std::cout << "decks:\n";
    for (const auto& [deck, values] : r.deck_values) {
        std::cout << "  " << deck << ":";
        for (const auto& [label, state] : shown) {
            auto it = values.find(state);
            if (it != values.end()) std::cout << " " << label << " " << it->second << ";";
        }
        // Counts every value the deck has, shown or not: a deck with Play and four states outside
        // the table prints one label and "(5 states)".
        std::cout << " (" << values.size() << " states)\n";
    }
    std::cout << "messages: " << r.discovery << " discovery, " << r.main_messages
              << " main connection, " << r.state_values << " state values, " << r.state_other
              << " other state map, " << r.other_frames << " other service frames\n";
    std::cout << "bad messages: " << r.bad_total() << "\n";
    for (const auto& [why, n] : r.bad) std::cout << "  " << n << " x " << why << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before the count check: "--help" alone also makes argc 2 and would be taken for
    // a file name.
    if (auto code = core::answer_help_or_version(argc, argv, HELP)) return *code;
    if (argc != 2) return core::usage_error(HELP.name, "give one capture file");
    try {
        // The analysis ends before print starts, so a CaptureError from it leaves no half-written
        // report.
        print(sl::analyse_capture(argv[1]));
    } catch (const tavelo::capture::CaptureError& e) {
        std::cerr << HELP.name << ": " << e.what() << "\n";
        return core::EXIT_FAILED;
    }
    return core::EXIT_OK;
}
