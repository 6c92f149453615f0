// Saves on a full disk: the home folder is a small tmpfs, filled to the last byte, in a mount
// namespace of a child process (so nothing outside the test sees it). Needs the right to mount;
// without it the test is skipped.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/atomic_file.h"
#include "learn/store.h"
#include "server/brain.h"
#include "server_fixture.h"

namespace tavelo::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr int CANNOT_MOUNT = 77;

// A private mount namespace with a tmpfs of `size` over `dir`; false when not allowed.
bool mount_small_tmpfs(const fs::path& dir, const char* size) {
    if (unshare(CLONE_NEWNS) != 0) return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    const std::string options = std::string("size=") + size + ",mode=0700";
    return mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// Writes `dir`/filler until the file system has no byte left.
void fill(const fs::path& dir) {
    std::FILE* f = std::fopen((dir / "filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::setvbuf(f, nullptr, _IONBF, 0);
    const std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    // The last partial block, byte by byte.
    while (std::fputc('f', f) != EOF) {
    }
    EXPECT_EQ(errno, ENOSPC);
    std::fclose(f);
}

// Temporary siblings a failed atomic write would have left.
int temp_files(const fs::path& dir) {
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().filename().string().find(".tmp.") != std::string::npos) ++n;
    return n;
}

// The scenario, in the child: saves that work, a full disk, saves that fail and say so, and
// what was saved before still there. Returns through the exit code.
void run_full_disk() {
    auto h = std::make_unique<ServiceHarness>();
    const fs::path home = h->home.path();
    if (!mount_small_tmpfs(home, "4m")) _exit(CANNOT_MOUNT);
    auto brain = h->load_demo();
    ASSERT_TRUE(brain);
    ASSERT_TRUE(brain->store()) << brain->store_error();
    const auto& tracks = brain->lib().all_tracks();
    const auto kept = tracks.at(0)->id, refused = tracks.at(1)->id;
    const fs::path config = server::config_path(h->svc->settings());

    auto rate = [&](const server::TrackKey& id, const char* verdict) {
        return h->post("/api/rate", json{{"id", id.as_int()}, {"verdict", verdict}});
    };
    ASSERT_EQ(rate(kept, "yes").status, 200);
    ASSERT_EQ(h->post("/api/controls", json{{"lean", 1}}).status, 200);
    // A file no kind claims, so it is saved for djay as asked.
    const std::string djay_file = (home / "library.db").string();
    std::ofstream(djay_file) << "djay";
    ASSERT_EQ(
        body_json(h->post("/api/library_path", json{{"kind", "djay"}, {"path", djay_file}}))["ok"],
        true);
    const auto config_before = core::read_file(config);
    ASSERT_TRUE(config_before);
    ASSERT_EQ(h->post("/api/pick", json{{"id", kept.as_int()}}).status, 200);

    fill(home);
    // Each save answers an error; none claims to be saved.
    auto rated = rate(refused, "no");
    EXPECT_EQ(rated.status, 500) << rated.body;
    EXPECT_EQ(body_json(rated)["saved"], false);
    auto controls = h->post("/api/controls", json{{"lean", -1}});
    EXPECT_EQ(controls.status, 500) << controls.body;
    EXPECT_EQ(body_json(controls)["saved"], false);
    EXPECT_NE(body_json(controls)["error"].get<std::string>().find("No space left on device"),
              std::string::npos)
        << controls.body;
    auto path = body_json(h->post("/api/library_path", json{{"kind", "djay"}, {"path", ""}}));
    EXPECT_EQ(path["ok"], false) << path;
    EXPECT_EQ(path["saved"], false) << path;
    auto diagnostics = h->post_text("/api/diagnostics", "");
    EXPECT_EQ(diagnostics.status, 500) << diagnostics.body;
    EXPECT_EQ(body_json(diagnostics)["ok"], false);
    // An atomic write reports the full disk and leaves no temporary file.
    try {
        core::write_file_atomic(home / "plain.txt", std::string(64 * 1024, 'x'));
        ADD_FAILURE() << "a write to a full disk reported success";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(fs::exists(home / "plain.txt"));
    // Tonight's list cannot be kept: no file claims to hold it, and the route still answers it.
    EXPECT_TRUE(h->svc->keep_night().empty());
    const fs::path sets = home / server::HOME_DATA_FOLDER / server::SETS_FOLDER;
    EXPECT_TRUE(!fs::exists(sets) || fs::is_empty(sets));
    EXPECT_NE(h->get("/api/setlist.txt").body.find(tracks.at(0)->title), std::string::npos);
    EXPECT_EQ(temp_files(home), 0);

    // What was saved before the disk filled up is all there, and nothing of what was refused.
    EXPECT_EQ(core::read_file(config), config_before);
    const json saved = json::parse(*config_before);
    EXPECT_EQ(saved["controls"]["lean"], 1);
    EXPECT_EQ(saved["library_paths"]["djay"], (h->home / "library.db").string());
    const fs::path store_file = home / server::HOME_DATA_FOLDER / learn::STORE_FILE;
    brain.reset();
    h->svc.reset();  // closes the store
    fs::remove(home / "filler");
    learn::Store store(store_file);
    const auto ratings = store.ratings();
    EXPECT_EQ(ratings.size(), 1u);
    EXPECT_EQ(ratings.count(kept.text()), 1u);
    h.reset();
    umount2(home.c_str(), MNT_DETACH);
}

TEST(DiskFull, SavesAnswerAnErrorAndKeepWhatWasSavedBefore) {
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        run_full_disk();
        std::fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == CANNOT_MOUNT)
        GTEST_SKIP()
            << "cannot mount a small tmpfs in a mount namespace here (needs CAP_SYS_ADMIN)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the failures the child printed above";
}

}  // namespace
}  // namespace tavelo::testing
