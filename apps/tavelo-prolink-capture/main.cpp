// tavelo-prolink-capture FILE: what the Pro DJ Link devices in a capture sent.
#include <exception>
#include <iostream>

#include "core/program_help.h"
#include "devices/prolink/prolink_capture.h"

using namespace tavelo;

// Reads one capture file, feeds its packets in order to a CaptureSummary and prints the text that
// summary makes of them. The help text is a local value, since the later messages need only its
// name. The output is written after the last packet has been added, so a capture that fails
// partway prints an error and no partial summary.
int main(int argc, char** argv) {
    const core::ProgramHelp help{
        .name = "tavelo-prolink-capture",
        .summary =
            "Reads a pcap or pcapng capture of a Pro DJ Link network and prints each device "
            "seen (name, device number, address, player or mixer), each player's last "
            "status (track, slot, play state, on air, tempo) and how many packets were "
            "bad and why.",
        .usage = {"FILE"},
        .notes = {"To make a capture before a gig, connect the computer to the players' switch "
                  "and record the Pro DJ Link ports while the players are on and a track plays:",
                  "  sudo tcpdump -i eth0 -w booth.pcapng udp portrange 50000-50002",
                  "or, in Wireshark, capture on that interface with the filter \"udp portrange "
                  "50000-50002\". Status packets reach the computer only while a virtual player "
                  "(such as tavelo-server --library-kind prolink) is on the network."}};
    // Answered before the count below, so a request for help is not taken for the name of a
    // capture.
    if (auto code = core::answer_help_or_version(argc, argv, help)) return *code;
    // argc counts the program name as well, so 2 means exactly one FILE.
    if (argc != 2) return core::usage_error(help.name, "give one capture FILE");
    try {
        prolink::CaptureSummary summary;
        for (const auto& p : capture::read_capture(argv[1])) summary.add(p);
        std::cout << summary.text();
    } catch (const std::exception& e) {
        std::cerr << help.name << ": " << e.what() << "\n";
        return core::EXIT_FAILED;
    }
    return core::EXIT_OK;
}
