// The library command on a VirtualDJ home folder: the report, crates and play counts, tags
// that the database lacks read from the files, and a second run that opens no audio file.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "core/atomic_file.h"
#include "fixtures/temp_dir.h"
#include "fixtures/virtualdj_fixture.h"

namespace fs = std::filesystem;
using tavelo::fixtures::make_audio;
using tavelo::fixtures::TempDir;
using tavelo::fixtures::VdjHome;

namespace {

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct CommandRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs the command with HOME set to `home` and nothing else in the environment but PATH.
CommandRun library_command(const std::vector<std::string>& args, const fs::path& home,
                           const fs::path& io) {
    std::string cmd =
        "env -i HOME=" + quote(home.string()) + " PATH=/usr/bin:/bin " + quote(TAVELO_LIBRARY_BIN);
    for (const auto& a : args) cmd += " " + quote(a);
    cmd += " >" + quote((io / "out").string()) + " 2>" + quote((io / "err").string());
    const int status = std::system(cmd.c_str());
    CommandRun r;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = tavelo::core::read_file(io / "out").value_or("");
    r.err = tavelo::core::read_file(io / "err").value_or("");
    return r;
}

}  // namespace

TEST(VirtualDJCommand, ReportsTheHomeFolderAndASecondRunOpensNoAudioFile) {
    TempDir dir;
    const fs::path user = dir / "user";
    VdjHome home(user / "Music" / "VirtualDJ");  // not a usual place: found through --path
    home.settings();
    const fs::path music = dir / "music";
    std::vector<tavelo::fixtures::VdjSong> songs;
    std::vector<std::string> paths;
    for (int i = 0; i < 6; ++i) {
        const fs::path f = music / ("t" + std::to_string(i) + (i % 2 ? ".flac" : ".mp3"));
        make_audio(f, {.artist = "File Artist " + std::to_string(i),
                       .title = "File Song " + std::to_string(i),
                       .genre = "House",
                       .key = "8A",
                       .bpm = std::to_string(120 + i)});
        // Even songs are described by the database; odd ones only by their files.
        if (i % 2 == 0)
            songs.push_back({.path = f.string(),
                             .size = "1",
                             .author = "Db Artist",
                             .title = "Db Song " + std::to_string(i),
                             .bpm = "124",
                             .key = "9A",
                             .length = "240"});
        else
            songs.push_back({.path = f.string(), .size = "1", .tags = false});
        paths.push_back(f.string());
    }
    home.database(songs);
    home.vdjfolder("2026-12-20 Club.vdjfolder", {paths[0], paths[1], paths[2], paths[3]});
    home.m3u("Warmup.m3u", {"#EXTM3U", paths[4], paths[5]});
    home.history("2026/12/20.m3u", {{.path = paths[1], .start = 1000},
                                    {.path = paths[0], .start = 1200},
                                    {.path = paths[1], .start = 1500}});
    const std::vector<std::string> args = {"--kind", "virtualdj", "--path", home.folder().string(),
                                           "--seed", "7",         "file",   "song",
                                           "3"};

    TempDir io;
    CommandRun first = library_command(args, user, io.path());
    ASSERT_EQ(first.exit_code, 0) << first.err << first.out;
    for (std::string s : {"6 tracks, 4 never played", "--- crates ---", "--- play counts ---",
                          "from: File Artist 3 - File Song 3  (123.0 BPM, 8A)"})
        EXPECT_NE(first.out.find(s), std::string::npos) << s << "\n" << first.out;
    ASSERT_TRUE(fs::exists(user / ".tavelo" / "virtualdj" / "files.json"));

    // With the files' bytes gone, a second run can only answer from the cache.
    for (const auto& p : paths) tavelo::core::write_file_atomic(p, "gone");
    CommandRun second = library_command(args, user, io.path());
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.out, first.out);
}
