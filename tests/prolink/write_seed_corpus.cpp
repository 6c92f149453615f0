// Writes seeds for the Pro DJ Link fuzz targets from our own writers:
//   prolink_write_seed_corpus FOLDER
// FOLDER/prolink_packets: keep-alives of a player and a mixer, a player status, a cut status;
// FOLDER/prolink_db_stream: a setup, a metadata request and a rendered menu (each after the
// cut byte the target reads first).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "devices/prolink/db_messages.h"
#include "devices/prolink/db_service.h"
#include "devices/prolink/prolink_packets.h"

namespace fs = std::filesystem;
using namespace tavelo::prolink;

namespace {

void write(const fs::path& p, const Bytes& b) {
    // Binary mode keeps 0x0A bytes as they are on Windows, where text mode would write two bytes
    // for each.
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The result is one byte longer than the message: the cut sits at index 0 and the message follows
// unchanged.
Bytes with_cut(std::uint8_t cut, const Bytes& b) {
    Bytes out(b.size() + 1);
    out[0] = cut;
    std::copy(b.begin(), b.end(), out.begin() + 1);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: prolink_write_seed_corpus FOLDER\n";
        return 2;
    }
    const fs::path packets = fs::path(argv[1]) / "prolink_packets";
    const fs::path stream = fs::path(argv[1]) / "prolink_db_stream";
    // An output stream does not create folders, so both must exist before the first write. Folders
    // already there are no error, and a second run replaces the seeds.
    fs::create_directories(packets);
    fs::create_directories(stream);
    const Mac mac = {0x74, 0x5e, 0x1c, 0x56, 0xc0, 0x70};
    write(packets / "keepalive-player", build_keepalive(3, mac, "172.16.42.4", "CDJ-2000nexus", 3));
    Bytes mixer = build_keepalive(33, mac, "172.16.42.3", "DJM-2000nexus", 3);
    // This byte is patched into the finished packet, so the index has to follow any change of the
    // packet's layout.
    mixer[52] = 2;
    write(packets / "keepalive-mixer", mixer);
    PlayerStatus st{.player = 2,
                    .src_player = 3,
                    .slot = 3,
                    .track_type = TRACK_REKORDBOX,
                    .rekordbox_id = 117,
                    .play_state = 3,
                    .flags = F_PLAY | F_ON_AIR | F_MASTER,
                    .bpm = 124.0};
    Bytes status = build_cdj_status(st);
    write(packets / "status-playing", status);
    // One byte under the minimum length puts this seed right at the edge. The buffer is reused, so
    // the full status has to be written first.
    status.resize(STATUS_MIN_LEN - 1);
    write(packets / "status-cut", status);

    Bytes setup = db_message(DB_SETUP_TX, MSG_SETUP, {{TAG_NUMBER, db_number(3)}});
    write(stream / "setup", with_cut(7, setup));
    Bytes request = db_message(
        1, MSG_METADATA, {{TAG_NUMBER, db_number(dmst(3, 1, 3, 1))}, {TAG_NUMBER, db_number(117)}});
    write(stream / "metadata-request", with_cut(20, request));
    // Header, three items and footer are joined in one buffer, all under number 2, so that the
    // seed holds a whole reply.
    Bytes menu = db_message(2, MSG_MENU_HEADER, {});
    // The first element names std::pair so that the list's type can be deduced; the plain braces
    // after it convert to that type.
    for (auto [kind, text] :
         {std::pair{ITEM_TITLE, "Rain"}, {ITEM_ARTIST, "Kerri Chandler"}, {ITEM_KEY, "Fm"}}) {
        Bytes item = db_menu_item(2, kind, 0, text);
        menu.insert(menu.end(), item.begin(), item.end());
    }
    Bytes footer = db_message(2, MSG_MENU_FOOTER, {{TAG_BLOB, db_blob({})}});
    menu.insert(menu.end(), footer.begin(), footer.end());
    write(stream / "menu", with_cut(90, menu));
    return 0;
}
