// tavelo-sim-stagelinq: a simulated Engine DJ unit on the network. See --help.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "core/program_help.h"
#include "fixtures/engine_dj_fixture.h"
#include "fixtures/stagelinq_unit.h"

namespace {
namespace core = tavelo::core;
namespace fs = std::filesystem;

// Reads a unit script, optionally builds an Engine library from the tracks that script names, and
// then runs a simulated unit with these options until SIGINT or SIGTERM. The order matters: the
// library takes its tracks from the parsed script, and it is written before the unit starts.
// Errors thrown on the way are caught in main, printed and turned into a failure status.
const core::ProgramHelp HELP{
    .name = "tavelo-sim-stagelinq",
    .summary =
        "A simulated Engine DJ unit: announces itself over StageLinQ, offers its state map "
        "and file transfer services, plays a script on its decks and serves the Engine "
        "libraries of its drives. Run it only inside a network namespace or on a network "
        "of its own: it broadcasts.",
    .usage = {"--drives DIR [--script FILE] [options]"},
    .options = {{"--drives DIR",
                 "a folder per drive, each holding \"Engine Library/Database2/m.db\""},
                {"--make-library SCHEMA",
                 "first write DIR/\"USB 1\" with an m.db made from this "
                 "Engine schema dump (.sql) holding the script's tracks"},
                {"--script FILE",
                 "lines \"SECONDS DECK STATE JSON\", for example "
                 "'0 1 Track/SongName {\"string\":\"Tide\"}'"},
                {"--device NAME", "the device name it announces (default SC6000)"},
                {"--bind IP", "the address its services listen on (default every address)"},
                {"--announce-to IP",
                 "where it announces itself (default every broadcast address)"}},
};

// Reads the whole file unchanged, in binary mode. A file that can't be opened throws, which main
// reports; an empty one gives an empty string.
std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("can't read " + p);
    return {std::istreambuf_iterator<char>(in), {}};
}

// An m.db with one track per (artist, title) of the script, in the order they appear, then
// twelve more that mix with them, so that there is something to suggest.
void make_library(const fs::path& drives, const std::string& schema,
                  const std::vector<tavelo::fixtures::UnitScriptLine>& script) {
    tavelo::fixtures::EngineLibraryFixture lib(drives / "USB 1/Engine Library/Database2/m.db",
                                               tavelo::fixtures::read_text_file(schema));
    std::map<int, std::string> artist;
    for (const auto& s : script) {
        // Parsing with exceptions off turns malformed JSON into a value that is neither object nor
        // string, so the line is skipped instead of ending the run.
        auto text = nlohmann::json::parse(s.json, nullptr, false);
        // Unwraps {"string":"Tide"} to "Tide"; a bare JSON string is accepted as well.
        if (text.is_object() && text.contains("string")) text = text["string"];
        if (!text.is_string()) continue;
        // Remembers the latest artist per deck. A title takes the artist seen before it on its own
        // deck, so the artist line must come first; without one the artist is empty.
        if (s.state == "Track/ArtistName") artist[s.deck] = text.get<std::string>();
        if (s.state == "Track/SongName")
            lib.track({.artist = artist[s.deck],
                       .title = text.get<std::string>(),
                       .genre = "House",
                       .bpm_analyzed = 124.0,
                       .key = 1,
                       .length = 300.0,
                       .path = "Music/" + text.get<std::string>() + ".mp3"});
    }
    // The remainder i % 3 cycles tempo and key together: 1 gives 124 BPM and key 1, 2 gives 125
    // and key 2, 3 gives 123 and key 0. All stay within 1 BPM of the script's tracks at 124.
    for (int i = 1; i <= 12; ++i)
        lib.track({.artist = "Sim Artist " + std::to_string(i),
                   .title = "Sim Groove " + std::to_string(i),
                   .genre = "House",
                   .bpm_analyzed = 123.0 + i % 3,
                   .key = i % 3,
                   .length = 280.0 + i,
                   .path = "Music/sim" + std::to_string(i) + ".mp3"});
}

// Set from the signal handlers and read by main's waiting loop.
std::atomic<bool> stopping{false};

}  // namespace

int main(int argc, char** argv) {
    if (auto code = core::answer_help_or_version(argc, argv, HELP)) return *code;
    tavelo::fixtures::SimulatedUnitOptions o;
    std::string schema, script;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Every option here takes a value, so this is tested before the name is looked at: an
        // unknown option in last place is reported as lacking its value.
        if (i + 1 >= argc) return core::usage_error(HELP.name, a + " needs a value");
        const std::string v = argv[++i];
        if (a == "--drives")
            o.drives = v;
        else if (a == "--make-library")
            schema = v;
        else if (a == "--script")
            script = v;
        else if (a == "--device")
            o.device = v;
        else if (a == "--bind")
            o.bind_ip = v;
        else if (a == "--announce-to")
            o.announce_to.push_back(v);
        else
            return core::usage_error(HELP.name, "unknown option " + a);
    }
    if (o.drives.empty()) return core::usage_error(HELP.name, "give --drives DIR");
    try {
        // Without --script the unit gets no script lines from here, and a library made by
        // --make-library holds just the twelve extra tracks.
        if (!script.empty()) o.script = tavelo::fixtures::parse_unit_script(slurp(script));
        if (!schema.empty()) make_library(o.drives, schema, o.script);
        // Replaces the default action, which would kill the process before unit.stop() could run.
        // A handled signal also makes pause return, so the loop tests the flag again.
        std::signal(SIGINT, [](int) { stopping = true; });
        std::signal(SIGTERM, [](int) { stopping = true; });
        tavelo::fixtures::SimulatedUnit unit(o);
        std::cout << o.device << " on main port " << unit.main_port() << std::endl;
        while (!stopping) ::pause();
        unit.stop();
    } catch (const std::exception& e) {
        std::cerr << HELP.name << ": " << e.what() << "\n";
        return core::EXIT_FAILED;
    }
    return core::EXIT_OK;
}
