// Writes seeds for the export-database fuzz target from the fixture writer:
//   pdb_write_seed_corpus FOLDER
// small files of 512-byte pages (every string form, wide and narrow name offsets, rows marked
// absent, playlists and history) and a cut-off copy.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "fixtures/pdb_fixture.h"

namespace fs = std::filesystem;

namespace {

void _write(const fs::path& p, const std::vector<std::uint8_t>& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: pdb_write_seed_corpus FOLDER\n";
        return 2;
    }
    const fs::path folder = argv[1];
    fs::create_directories(folder);
    auto small = tavelo::fixtures::generated_pdb(12, 3);
    small.page_length = 512;
    small.artists[1] = "Âme";
    small.artists[2] = std::string(130, 'x');
    small.history = {{2, "HISTORY 001", {1, 2, 3}}, {5, "", {4}}};
    _write(folder / "small.pdb", tavelo::fixtures::write_pdb(small));
    small.wide_artist_offsets = true;
    small.hide_every_second_artist = true;
    _write(folder / "wide-hidden.pdb", tavelo::fixtures::write_pdb(small));
    auto cut = tavelo::fixtures::write_pdb(small);
    cut.resize(cut.size() - 700);
    _write(folder / "cut.pdb", cut);
    return 0;
}
