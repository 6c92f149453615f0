// The client against a simulated unit, each in a network namespace of the test's own joined by a
// veth pair: nothing is sent on the machine's own interfaces, and without root the tests skip.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "devices/stagelinq/stagelinq_client.h"
#include "devices/stagelinq/stagelinq_filetransfer.h"
#include "devices/stagelinq/stagelinq_sync.h"
#include "fixtures/netns.h"
#include "fixtures/stagelinq_unit.h"
#include "fixtures/temp_dir.h"

namespace fs = std::filesystem;
namespace sl = tavelo::stagelinq;
using tavelo::fixtures::NetnsPair;
using tavelo::fixtures::SimulatedUnit;
using tavelo::fixtures::SimulatedUnitOptions;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void spit(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Waits for something the network brings (not for time to pass): true once `done` holds.
template <class F>
bool eventually(F done, double seconds = 15) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One more check after the deadline, so a condition that came true during the last 20 ms sleep
    // still counts.
    return done();
}

// Repeats every 251 bytes, and 4096 is no multiple of that: the second chunk starts 80 bytes into
// the cycle (4096 - 16 * 251), so chunks written in the wrong order would change the content. The
// seed keeps m.db and hm.db apart.
std::string pattern(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
    return s;
}

// Puts a simulated unit on side b of the veth pair and the client on side a, with drives, cache,
// clock and log owned by the fixture. The client is given a pointer and a callback into these
// members, so a test keeps it as a local, which is destroyed before them.
class StagelinqClient : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp also keeps the test body from running, so no test meets the null
        // `pair`.
        if (auto why = NetnsPair::unavailable()) GTEST_SKIP() << *why;
        pair = std::make_unique<NetnsPair>();
        drives = tmp.path() / "drives";
        cache = tmp.path() / "home/.tavelo/engine/unit";
        spit(drives / "USB 1/Engine Library/Database2/m.db", m_db);
        spit(drives / "USB 1/Engine Library/Database2/hm.db", hm_db);
        fs::create_directories(drives / "SD");  // a drive without a library
    }

    std::unique_ptr<SimulatedUnit> start_unit(SimulatedUnitOptions o) {
        o.drives = drives;
        o.bind_ip = pair->ip_b;
        std::unique_ptr<SimulatedUnit> unit;
        // A Linux socket belongs to the network namespace its thread was in when it was created,
        // so the unit has to be constructed inside run_in.
        NetnsPair::run_in(pair->b, [&] { unit = std::make_unique<SimulatedUnit>(o); });
        return unit;
    }

    std::unique_ptr<sl::Client> start_client(double services_deadline_s = 10) {
        sl::ClientOptions o;
        o.services_deadline_s = services_deadline_s;
        o.library_cache = cache;
        o.interface = pair->dev_a;
        // Deck times come from this clock, so a test decides when a track has settled, however
        // slow the machine is.
        o.clock = &clock;
        o.connect_delay_s = 0.05;
        o.library_check_s = 0.2;
        o.transfer_timeout_s = 5;
        o.log = [this](const std::string& line) {
            std::lock_guard g(log_lock);
            log.push_back(line);
        };
        std::unique_ptr<sl::Client> c;
        NetnsPair::run_in(pair->a, [&] { c = std::make_unique<sl::Client>(o); });
        return c;
    }

    // Searches everything logged since the test began, so a line goes on matching and cannot show
    // that something happened a second time.
    bool logged(const std::string& part) {
        std::lock_guard g(log_lock);
        for (const auto& l : log)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

    tavelo::fixtures::TempDir tmp;
    std::unique_ptr<NetnsPair> pair;
    fs::path drives, cache;
    const std::string m_db = pattern(10000, 'm');  // three chunks
    const std::string hm_db = pattern(4096, 'h');  // exactly one
    tavelo::core::FakeClock clock;
    std::mutex log_lock;
    std::vector<std::string> log;
};

TEST_F(StagelinqClient, FollowsTheDecksAndCopiesTheLibrary) {
    SimulatedUnitOptions o;
    // Deck 1 gets a loaded, playing track at volume 0.9 and is the one expected on air; deck 2
    // gets a title alone. The length is in samples: 15435000 / 44100 = 350 seconds.
    o.script = tavelo::fixtures::parse_unit_script(R"(
        0 1 Track/ArtistName {"string":"Daft Punk","type":8}
        0 1 Track/SongName {"string":"Veridis Quo","type":8}
        0 1 Track/SongLoaded {"state":true,"type":1}
        0 1 Track/TrackLength {"value":15435000,"type":0}
        0 1 Track/SampleRate {"value":44100,"type":0}
        0 1 ExternalMixerVolume {"value":0.9,"type":0}
        0 1 PlayState {"state":true,"type":1}
        0 2 Track/SongName {"string":"Quiet","type":8}
    )");
    auto unit = start_unit(o);
    auto client = start_client();
    std::mutex lock;
    std::vector<std::string> handed;
    client->add_view([&](const std::vector<std::string>& folders) {
        std::lock_guard g(lock);
        handed = folders;
    });

    ASSERT_TRUE(
        eventually([&] { return client->connected() == std::vector<std::string>{"SC6000"}; }));
    ASSERT_TRUE(eventually([&] {
        for (const auto& [key, d] : client->decks())
            if (key == "SC6000 1" && d.on_air()) return true;
        return false;
    }));
    EXPECT_FALSE(client->now_playing());  // not settled yet
    // Moves the time by exactly SETTLE_S, and the limit itself counts as settled. Until this step
    // the fake time has not moved, so the check above holds however long the waits took.
    clock.advance(sl::SETTLE_S);
    auto pick = client->now_playing();
    ASSERT_TRUE(pick);
    EXPECT_EQ(pick->first, "SC6000 1");
    EXPECT_EQ(pick->second.artist, "Daft Punk");
    EXPECT_EQ(pick->second.duration_s(), 350);

    ASSERT_TRUE(eventually([&] {
        std::lock_guard g(lock);
        return !handed.empty();
    }));
    {
        std::lock_guard g(lock);
        // One folder for two drives: SD has no library, so it is neither handed on nor given a
        // cache folder.
        EXPECT_EQ(handed, std::vector<std::string>{(cache / "USB 1").string()});
    }
    EXPECT_EQ(slurp(cache / "USB 1/m.db"), m_db);
    EXPECT_EQ(slurp(cache / "USB 1/hm.db"), hm_db);
    EXPECT_EQ(slurp(cache / "USB 1/source.txt"), "USB 1");
    EXPECT_FALSE(fs::exists(cache / "SD"));
    EXPECT_TRUE(logged("StageLinQ: found SC6000 (JP13 2.3.1) at " + pair->ip_b));
    EXPECT_TRUE(logged("StageLinQ: fetched 1 library from SC6000"));

    // Unchanged files are not fetched again; a new view is handed what is there at once.
    const auto opened = unit->transfers();
    ASSERT_TRUE(eventually([&] { return logged("fetched") && unit->transfers() == opened; }, 1));
    std::vector<std::string> replayed;
    std::mutex replay_lock;
    client->add_view([&](const std::vector<std::string>& f) {
        std::lock_guard g(replay_lock);
        replayed = f;
    });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard g(replay_lock);
        return !replayed.empty();
    }));
    EXPECT_EQ(unit->transfers(), opened);
    // The views write to locals declared after `client` and therefore destroyed before it, so the
    // client is stopped while they still exist.
    client->stop();
}

// Starts with a cached m.db whose text differs from the unit's file, so an overwrite by the
// partial transfer would show.
TEST_F(StagelinqClient, ATransferCutOffLeavesTheCachedCopy) {
    spit(cache / "USB 1/m.db", "the good copy");
    SimulatedUnitOptions o;
    o.cut_transfer_after = 5000;  // inside m.db's second chunk
    auto unit = start_unit(o);
    auto client = start_client();
    ASSERT_TRUE(eventually([&] { return logged("couldn't fetch the library from SC6000"); }));
    // Stopped before the disk is read, so that another library check cannot change the cache under
    // the assertions.
    client->stop();
    EXPECT_EQ(slurp(cache / "USB 1/m.db"), "the good copy");
    std::vector<std::string> with_db;
    // Searches the whole cache, so a partial m.db left in some other folder would raise the count
    // to 2.
    for (const auto& e : fs::recursive_directory_iterator(cache))
        if (e.path().filename() == "m.db") with_db.push_back(e.path().string());
    EXPECT_EQ(with_db.size(), 1u);
}

TEST_F(StagelinqClient, AUnitThatVanishesAndReturns) {
    auto client = start_client();
    auto unit = start_unit({});
    ASSERT_TRUE(eventually([&] { return client->connected().size() == 1; }));
    unit->stop();
    unit.reset();
    // Without this wait, the size check after the restart could be met by the old connection.
    ASSERT_TRUE(eventually([&] { return client->connected().empty(); }));
    unit = start_unit({});  // back on a new port: a new main connection at once
    ASSERT_TRUE(eventually([&] { return client->connected().size() == 1; }));
    client->stop();
}

TEST_F(StagelinqClient, NoServicesNoConnection) {
    SimulatedUnitOptions o;
    o.offer_services = false;
    auto unit = start_unit(o);
    auto client = start_client(0.3);
    ASSERT_TRUE(eventually([&] { return logged("SC6000: no services offered"); }));
    EXPECT_TRUE(eventually([&] { return client->connected().empty(); }));
    client->stop();
}

// A stat answer without a fingerprint (52 bytes) cannot tell a changed file: it is copied on
// every check.
TEST_F(StagelinqClient, NoFingerprintCopiesEveryCheck) {
    SimulatedUnitOptions o;
    o.stat_length = 52;
    auto unit = start_unit(o);
    auto client = start_client();
    EXPECT_TRUE(eventually([&] { return unit->transfers() >= 6; }));  // m.db and hm.db, thrice
    client->stop();
    EXPECT_EQ(slurp(cache / "USB 1/m.db"), m_db);
}

}  // namespace

// Characters outside the accepted set become underscores and outer spaces are cut. Ä, two bytes in
// UTF-8, gives a single underscore. Names with nothing left become "source", and so does "..",
// which as a path would mean the parent of the cache.
TEST(StagelinqCacheNames, DriveNamesBecomeFolderNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"USB 1 (main)_x-y.z", "USB 1 (main)_x-y.z"},
        {"a/b:c*d", "a_b_c_d"},
        {"   ", "source"},
        {"", "source"},
        {"..", "source"},
        {" Musik Ä ", "Musik _"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(sl::cache_folder_name(in), out) << in;
    EXPECT_EQ(sl::last_chunk(4096), 0u);
    EXPECT_EQ(sl::last_chunk(4097), 1u);
    EXPECT_FALSE(sl::stat_fingerprint(sl::Bytes(52, 0)));
    EXPECT_TRUE(sl::stat_fingerprint(sl::stat_body(10, 5)));
    EXPECT_EQ(sl::stat_size(sl::stat_body(123456, 5)), 123456u);
    // Same size, different second argument: the fingerprints still differ, so a file rewritten at
    // the same length is noticed.
    EXPECT_NE(sl::stat_fingerprint(sl::stat_body(10, 5)),
              sl::stat_fingerprint(sl::stat_body(10, 6)));
}

// Drives that left the unit go from the cache, but never a copy made since this process started.
TEST(StagelinqCache, PruningKeepsWhatThisRunCopied) {
    tavelo::fixtures::TempDir tmp;
    const fs::path cache = tmp.path() / "unit";
    const double started = 1'700'000'000.0;
    auto drive = [&](const std::string& name, double written) {
        spit(cache / name / "m.db", "db");
        // The file clock may count from another epoch than Unix time, so the wanted time is set as
        // a distance from now on both clocks: file now + (written - Unix now). std::time drops the
        // fraction of a second, which is small beside the margins of 60 and 3600 seconds.
        const auto when = fs::file_time_type::clock::now() +
                          std::chrono::duration_cast<fs::file_time_type::duration>(
                              std::chrono::duration<double>(written - std::time(nullptr)));
        fs::last_write_time(cache / name / "m.db", when);
    };
    drive("gone", started - 3600);
    drive("kept", started - 3600);
    // Not on the keep list, but written 60 seconds after the start, so its time alone saves it.
    drive("this run", started + 60);
    // Neither listed nor holding an m.db, and it stays: a folder without that file is not taken
    // for a cached library.
    fs::create_directories(cache / "no db");
    sl::prune_stale(cache, {(cache / "kept").string()}, started);
    EXPECT_FALSE(fs::exists(cache / "gone"));
    for (const char* stays : {"kept", "this run", "no db"})
        EXPECT_TRUE(fs::exists(cache / stays)) << stays;
}
