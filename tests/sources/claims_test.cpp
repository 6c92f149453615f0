// Which kind a path names, by its file name and first bytes: each kind claims its own library
// and nothing else, and the first kind that claims a path takes it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "fixtures/temp_dir.h"
#include "library/kind.h"
#include "sources/kinds.h"

namespace tavelo {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// What a reader sees first of an SQLite database; claims read nothing further.
std::string sqlite_bytes() { return std::string(library::SQLITE_HEADER) + std::string(84, '\0'); }

// The first page of an encrypted rekordbox database: no SQLite header, bytes that look random.
std::string encrypted_bytes() {
    std::string out;
    for (int i = 0; i < 4096; ++i) out += static_cast<char>((i * 167 + 91) % 256);
    return out;
}

// The start of an export.pdb: four zero bytes, then its page length (4096) little-endian.
std::string pdb_bytes() { return std::string("\0\0\0\0\0\x10\0\0", 8) + std::string(24, '\0'); }

TEST(Claims, EachKindClaimsItsOwnLibraryAndNothingElse) {
    fixtures::TempDir dir;
    const fs::path d = dir.path();
    const std::string vdj_xml =
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VirtualDJ_Database "
        "Version=\"8.5\">\n<Song FilePath=\"/m/a.mp3\"/>\n</VirtualDJ_Database>\n";
    struct Case {
        fs::path path;
        std::string bytes;  // written when the path is a file; "/" makes a folder
        std::string kind;   // empty: no kind claims it
    };
    const std::vector<Case> cases = {
        {d / "serato" / "master.sqlite", sqlite_bytes(), "serato"},
        {d / "serato2" / "Master.SQLITE", sqlite_bytes(), "serato"},
        {d / "Music" / "_Serato_", "/", "serato"},
        {d / "fake" / "master.sqlite", "not a database\n", ""},
        {d / "djay" / "MediaLibrary.db", sqlite_bytes(), "djay"},
        {d / "rb" / "master.db", encrypted_bytes(), "rekordbox"},
        // rekordbox 6 and 7 never write a plain one; an empty file is nobody's library.
        {d / "plain" / "master.db", sqlite_bytes(), ""},
        {d / "empty" / "master.db", "", ""},
        {d / "vdj" / "database.xml", vdj_xml, "virtualdj"},
        {d / "vdj-other" / "database.xml", "<?xml version=\"1.0\"?><Other/>", ""},
        {d / "engine" / "m.db", sqlite_bytes(), "engine"},
        {d / "engine-text" / "m.db", "text", ""},
        {d / "mixxx" / "mixxxdb.sqlite", sqlite_bytes(), "mixxx"},
        {d / "mixxx-text" / "mixxxdb.sqlite", "text", ""},
        {d / "stick" / "export.pdb", pdb_bytes(), "prolink"},
        {d / "stick-text" / "export.pdb", "not a stick's database", ""},
        {d / "notes.txt", "not a database\n", ""},
        {d / "other-folder", "/", ""},
    };
    for (const auto& c : cases) {
        if (c.bytes == "/")
            fs::create_directories(c.path);
        else
            write(c.path, c.bytes);
    }
    // Folders the kinds that read one claim: a VirtualDJ home folder, an Engine library folder
    // at each level Engine's own discovery looks.
    write(d / "VirtualDJ" / "database.xml", vdj_xml);
    write(d / "drive" / "Engine Library" / "Database2" / "m.db", sqlite_bytes());
    write(d / ".mixxx" / "mixxxdb.sqlite", sqlite_bytes());
    write(d / "USB" / "PIONEER" / "rekordbox" / "export.pdb", pdb_bytes());
    const std::vector<Case> folders = {
        {d / "USB", "/", "prolink"},
        {d / "VirtualDJ", "/", "virtualdj"},
        {d / "drive" / "Engine Library", "/", "engine"},
        {d / "drive" / "Engine Library" / "Database2", "/", "engine"},
        {d / "drive", "/", "engine"},
        {d / ".mixxx", "/", "mixxx"}};
    for (const auto& list : {cases, folders})
        for (const auto& c : list) {
            SCOPED_TRACE(c.path.string());
            if (!c.kind.empty() && !sources::find_kind(c.kind)) continue;  // not built here
            const auto* k = sources::claiming_kind(c.path);
            EXPECT_EQ(k ? k->name : std::string(), c.kind);
        }
}

TEST(Claims, APathNoKindClaimsIsRefusedWithWhatEachKindTakes) {
    const std::string message = sources::unclaimed_message("/music/notes.txt");
    EXPECT_EQ(message.rfind("/music/notes.txt is no DJ library Tavelo reads; it reads ", 0), 0u)
        << message;
    for (const auto* k : sources::all_kinds()) {
        SCOPED_TRACE(k->name);
        EXPECT_NE(message.find(k->name), std::string::npos) << message;
        if (!library::claims_text(*k).empty()) {
            EXPECT_NE(message.find(library::claims_text(*k)), std::string::npos) << message;
        }
    }
}

}  // namespace
}  // namespace tavelo
