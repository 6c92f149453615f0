/*
 * Builds the djay library that the tests read and describes the blobs taken from a real one. The
 * sample is written row by row through one DjayFixture, with good, damaged and incomplete rows
 * mixed, and closed before its paths are returned. Row order is part of the data: tests expect
 * tracks in this order and take the last history row as the newest. The exact counts and texts in
 * the command, poller and service tests depend on these rows, so a change here has to be matched
 * there.
 */
#include "djay/sample_library.h"

#include <fstream>
#include <iterator>

#include "fixtures/testdata.h"

namespace tavelo::djay_test {

// The list is built on the first call and shared afterwards. Values go by position, the last two
// being is_float and is_history. The order matters too, as the command test stores the blobs in
// this order and expects the tracks printed the same way.
const std::vector<RealBlob>& real_blobs() {
    static const std::vector<RealBlob> blobs = {
        {"historySessionItems-212C5976-EB1D-8D0D-71F0-8E5D4B2ABA12.bin", "historySessionItems",
         "307b767ff2463cce064180664e6b4c89", "Voodoo People (Pendulum Mix)", "The Prodigy",
         307.879150390625, false, true},
        {"historySessionItems-13E3D03C-B09E-A909-73C2-96791BD26DF2.bin", "historySessionItems",
         "d698091fa9254b05abc91b49b21b22f6", "girl$ (Layton Giordani Extended Remix)",
         "Dom Dolla, Layton Giordani", 309.4726257324219, false, true},
        {"historySessionItems-501EA895-CBD7-0E0E-5C12-0C4B9FF7CBA1.bin", "historySessionItems",
         "f19cbc67ffa03730d4ba9261861f699d", "Talk To You", "ANOTR, 54 Ultra", 306.77899169921875,
         false, true},
        {"historySessionItems-F4FE9BF6-2D45-4909-7CC3-FC70A1349657.bin", "historySessionItems",
         "68108e1eeaec370ea26ccc31c78d79a5", "Techno In My Soul", "Josh Le Tissier, Kohey, AVY",
         153.802001953125, false, true},
        {"localMediaItemLocations-307b767ff2463cce064180664e6b4c89.bin", "localMediaItemLocations",
         "307b767ff2463cce064180664e6b4c89", "Voodoo People (Pendulum Mix)", "The Prodigy",
         307.879150390625, false, false},
        {"mac-mediaItemUserData-1.bin", "mediaItemUserData", "4514b838b8a4010beefdcb1fc62ea6a2",
         "Sharp Dressed Man (12'' Maxi)", "ZZ Top", 349.0481, true, false},
    };
    return blobs;
}

std::filesystem::path real_blob_folder() { return fixtures::testdata("djay"); }

// An unreadable file gives an empty vector. Chars become unsigned bytes, so a char of -1 turns
// into 0xff.
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string file_uri(const std::filesystem::path& p) {
    std::string out = "file://";
    for (char c : p.string()) out += c == ' ' ? std::string("%20") : std::string(1, c);
    return out;
}

SampleLibrary write_sample_library(const std::filesystem::path& dir) {
    SampleLibrary lib{dir / "MediaLibrary.db", dir / "music"};
    // Creates dir as well when it is missing, which has to happen before the fixture opens the
    // database inside it.
    std::filesystem::create_directories(lib.music);
    // These two tracks get a file on disk. Gone is given a path in the same folder but no file,
    // which is what makes it count as deleted.
    std::ofstream(lib.music / "Night Drive.mp3") << "audio";
    std::ofstream(lib.music / "Velvet.mp3") << "audio";

    fixtures::DjayFixture f(lib.db);
    f.genre("ggggggggggggggggggggggggggggggg1", "House");
    f.genre("ggggggggggggggggggggggggggggggg2", "Techno");
    f.genre("ggggggggggggggggggggggggggggggg3", "Disco");
    f.track({.uuid = T_NIGHT,
             .title = "Night Drive",
             .artist = "Kim",
             .duration = 241.5,
             .bpm = 124.0,
             .key_index = 9,
             .genre_uuids = {"ggggggggggggggggggggggggggggggg1"},
             .file_uri = file_uri(lib.music / "Night Drive.mp3")});
    // A random blob and a track blob cut short in the middle of the table.
    f.put("mediaItems", "dddddddddddddddddddddddddddddd01",
          {0x08, 0xff, 0x14, 0x1b, 0x08, 0x00, 0x08, 't', 'i', 't', 'l', 'e', 0x00, 0x10, 0x08});
    {
        fixtures::DjayBlob b;
        b.string("title", "Cut Short").float64("duration", 200).string("artist", "Half");
        auto bytes = b.bytes();
        // Cutting from the end hits the artist because it was added last.
        bytes.resize(bytes.size() - 3);  // the "artist" name loses its end
        f.put("mediaItems", "dddddddddddddddddddddddddddddd02", bytes);
    }
    // Three genres trigger the note about using one, and the check command is expected to show
    // Disco. There is no duration, which prints as "-".
    f.track({.uuid = T_VELVET,
             .title = "Velvet",
             .artist = "Ana",
             .bpm = 122.0,
             .key_index = 0,
             .genre_uuids = {"ggggggggggggggggggggggggggggggg1", "ggggggggggggggggggggggggggggggg2",
                             "ggggggggggggggggggggggggggggggg3"},
             .file_uri = file_uri(lib.music / "Velvet.mp3")});
    f.track({.uuid = T_GONE,
             .title = "Gone",
             .artist = "Lee",
             .duration = 180.0,
             .file_uri = file_uri(lib.music / "Gone.mp3")});
    // The zero duration must be treated as unknown, not as a length of 0 seconds.
    f.track({.uuid = T_FAR,
             .title = "Far",
             .artist = "Off",
             .duration = 0.0,
             .file_uri = "file:///Volumes/NoSuchDrive%20Here/Far.mp3"});
    f.track({.uuid = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa5", .title = "No Artist"});
    f.streaming(S_CLOUD, "Cloud Song", "Sky", 200.0);

    f.put("mediaItemPlaylists", "mediaItemPlaylist-root",
          fixtures::DjayBlob().string("name", "root").bytes());
    // Gigs holds no tracks itself, just the nested Club, so it tests the parent link.
    f.playlist(P_GIGS, "Gigs", "mediaItemPlaylist-root");
    f.playlist(P_CLUB, "Club [2024-05-01]", P_GIGS);
    f.playlist(P_IDEAS, "Ideas");
    // Night Drive is listed twice on purpose of the data: a playlist may repeat a track.
    for (const char* t : {T_NIGHT, T_VELVET, T_GONE, T_NIGHT}) f.playlist_item(P_CLUB, t);
    f.playlist_item(P_IDEAS, T_FAR);

    f.history_item({.session = "s1",
                    .title = "Night Drive",
                    .artist = "Kim",
                    .start = 1000,
                    .uuid = "01234567-89ab-cdef-0123-456789abcdef"});
    // The artist here and the title of the later "velvet" row differ from the track in letter
    // case, so matching plays to tracks has to ignore case.
    f.history_item({.session = "s1", .title = "Velvet", .artist = "ANA", .start = 1300});
    // Damaged rows in the other collections read as rows without values.
    const std::vector<std::uint8_t> junk = {0x08, 0x14, 0x08, 0xff, 0x00, 0x1b, 0x10, 0x08, 0x00};
    f.put("historySessionItems", "history-junk", junk);
    f.put("mediaItemPlaylistItems", "item-junk", junk);
    f.put("mediaItemPlaylists", "playlist-junk", junk);
    f.put("mediaItemAnalyzedData", "analysis-junk", junk);
    f.put("localMediaItemLocations", "location-junk", junk);
    f.history_item({.session = "s1", .title = "velvet", .artist = "Ana", .start = 1500});
    // Matches no track in the library.
    f.history_item({.session = "s1", .title = "Nobody", .artist = "X", .start = 1600});
    // The last row written has the earliest start time, 500. The poller test expects this Night
    // Drive as the latest item, which shows that row order decides and not the start time; a
    // history row added after it would change that result.
    f.history_item({.session = "s0", .title = "Night Drive", .artist = "Kim", .start = 500});
    // Closed before returning, because callers go on to open, compare or rename the file.
    f.close();
    return lib;
}

}  // namespace tavelo::djay_test
