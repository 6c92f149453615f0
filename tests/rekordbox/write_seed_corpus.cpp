// Writes seeds for the rekordbox fuzz targets from the fixture writer's database and log:
//   rekordbox_write_seed_corpus FUZZ_CORPUS_FOLDER
// into FOLDER/rekordbox_wal (whole and cut-off logs) and FOLDER/rekordbox_page (pages of the
// database behind the page number and mode byte the page target reads).
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "core/bytes.h"
#include "fixtures/rekordbox_fixture.h"
#include "fixtures/temp_dir.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Creates a small database and its log with the fixture writer, then saves them whole, cut short
// or as single pages for the fuzz targets to start from. _read loads both files into memory, main
// slices them, _page_seed puts the five leading bytes before a page, and _write stores each result
// under a fixed name, so a second run replaces the seeds of the first.
Bytes _read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void _write(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes _page_seed(std::uint32_t page_no, std::uint8_t mode, tavelo::core::ByteSpan page) {
    tavelo::core::ByteWriter w;
    w.u32_le(page_no).u8(mode).bytes(page);
    return w.take();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: rekordbox_write_seed_corpus FUZZ_CORPUS_FOLDER\n";
        return 2;
    }
    tavelo::fixtures::TempDir dir;
    tavelo::fixtures::RekordboxWriter w(dir / "master.db");
    w.track({.id = "1", .title = "Song", .artist = "Artist", .genre = "House", .key = "Am"});
    w.playlist("10", "Warm-up");
    w.entry("10", "1", 1);
    // The first track and the playlist go into the database file; what is added after start_wal()
    // goes to the log, so both files have content to cut up.
    w.write();
    w.start_wal();
    w.track({.id = "2", .title = "Later", .artist = "Other"});
    w.history("h1", "s1", "1", "2024-05-01 21:00:00.000 +00:00");
    w.write();

    const fs::path wal_dir = fs::path(argv[1]) / "rekordbox_wal";
    const fs::path page_dir = fs::path(argv[1]) / "rekordbox_page";
    fs::create_directories(wal_dir);
    fs::create_directories(page_dir);
    const Bytes wal = _read(dir / "master.db-wal");
    const Bytes db = _read(dir / "master.db");
    _write(wal_dir / "whole", wal);
    // A frame is 24 + 4096 = 4120 bytes, so dropping 100 leaves the last one with its header but
    // an incomplete page.
    _write(wal_dir / "cut-in-last-frame", Bytes(wal.begin(), wal.end() - 100));
    _write(wal_dir / "header-only", Bytes(wal.begin(), wal.begin() + 32));

    const auto page = [&](std::size_t n) {
        // Page numbers start at 1: page 2 is bytes 4096 to 8191. The database must hold at least n
        // pages.
        return tavelo::core::ByteSpan(db).subspan((n - 1) * 4096, 4096);
    };
    _write(page_dir / "page-1", _page_seed(1, 0, page(1)));
    _write(page_dir / "page-1-signed", _page_seed(1, 1, page(1)));
    _write(page_dir / "page-2-signed", _page_seed(2, 1, page(2)));
    // A page that ends early: 5 leading bytes plus 100 of page 2, under page number 3.
    _write(page_dir / "short", _page_seed(3, 1, page(2).first(100)));
    std::cout << "wal " << wal.size() << " bytes, database " << db.size() / 4096 << " pages\n";
    return 0;
}
