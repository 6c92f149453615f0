// The seams a network kind plugs into, driven by kinds of the test's own over a fake link: the
// watcher attaches each Brain's poller to the service's link, the link hands over unit folders
// or stick databases, and the service switches to the kind's cache once per change.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "fake_kind.h"
#include "server/watcher.h"
#include "server_fixture.h"

namespace tavelo::testing {
namespace {

namespace fs = std::filesystem;

// The hardware: what it offers is set by the test, and every poller attached to it is told.
struct FakeLink : library::NetworkLink {
    struct View {
        const core::StopEvent* stop;
        library::KindContext ctx;
    };
    mutable std::mutex lock;  // guards everything below
    std::vector<View> views;
    std::vector<std::string> folders;
    library::StickDatabases sticks;
    int attached = 0;
    int stops = 0;

    void stop() override {
        std::lock_guard g(lock);
        ++stops;
    }
    std::vector<std::string> connected() const override {
        std::lock_guard g(lock);
        return {"SC6000 (" + std::to_string(views.size()) + " views)"};
    }
    // Tells every poller whose Brain still runs what the hardware holds, as a link's own thread
    // would; a link with nothing copied yet tells nobody.
    void hand_over() {
        std::vector<View> live;
        std::vector<std::string> held_folders;
        library::StickDatabases held_sticks;
        {
            std::lock_guard g(lock);
            for (const auto& v : views)
                if (!v.stop->is_set()) live.push_back(v);
            held_folders = folders;
            held_sticks = sticks;
        }
        for (const auto& v : live) {
            if (v.ctx.offer_unit_libraries && !held_folders.empty())
                v.ctx.offer_unit_libraries(held_folders);
            if (v.ctx.offer_sticks && !held_sticks.empty()) v.ctx.offer_sticks(held_sticks);
        }
    }
};

// A poller that attaches to the link and, like the real ones, replays what the link holds.
struct FakePoller : library::NowPlayingPoller {
    library::LinkLease lease;
    library::PlayEntryPtr poll() override { return nullptr; }
    std::vector<std::string> connected() const override { return lease->connected(); }
};

// Every file under the cache, with its size: what a switch compares.
std::optional<std::string> _listing(const fs::path& cache, const std::string& path) {
    if (path != cache.string()) return std::nullopt;
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(cache, ec); !ec && it != decltype(it)(); ++it)
        if (it->is_regular_file())
            names.insert(it->path().lexically_relative(cache).string() + ":" +
                         std::to_string(it->file_size()));
    std::string out;
    for (const auto& n : names) out += n + ";";
    return out;
}

class NetworkKinds : public ::testing::Test {
  protected:
    NetworkKinds() {
        unit = network_kind("unit", "Unit");
        sticks = network_kind("sticks", "Players");
        sticks.adoption->save_sticks = [](const library::KindContext& ctx,
                                          const library::StickDatabases& given) {
            // Each file is written beside the cache and renamed in, as a real save replaces its
            // cache whole: a signature taken meanwhile never sees a file half written.
            const fs::path cache = ctx.data_folder / "sticks-cache";
            fs::create_directories(cache);
            for (const auto& [key, bytes] : given) {
                const std::string name = "player" + std::to_string(key.first) + "-slot" +
                                         std::to_string(key.second) + ".pdb";
                const fs::path part = ctx.data_folder / (name + ".part");
                std::ofstream(part) << std::string(bytes.begin(), bytes.end());
                fs::rename(part, cache / name);
            }
        };
        server::Settings s;
        s.HOME = home.path();
        server::ServiceOptions options;
        options.bind_host = "127.0.0.1";
        options.hostname = TEST_HOSTNAME;
        options.clock = &clock;
        options.link_housekeeping = false;
        options.kinds = {&unit, &sticks};
        svc = std::make_unique<server::Service>(s, test_pages(), options);
    }

    // A kind found everywhere whose library is one track per file in its cache (none outside
    // it), and whose poller attaches to `link`. A file named "broken" makes the build fail.
    library::KindDescriptor network_kind(const std::string& name, const std::string& display) {
        library::KindDescriptor k = fake_kind(name, display);
        const std::string cache_name = name + "-cache";
        k.uses_network = true;
        k.always_offered = true;
        k.build = [this, cache_name](const library::KindContext& ctx, const std::string& path) {
            std::vector<library::TrackPtr> tracks;
            const fs::path cache = ctx.data_folder / cache_name;
            if (path == cache.string()) {
                ++cache_builds;
                if (during_cache_build) std::exchange(during_cache_build, nullptr)();
            }
            if (path == cache.string())
                for (const auto& e : fs::recursive_directory_iterator(cache)) {
                    if (!e.is_regular_file()) continue;
                    if (e.path().filename() == "broken")
                        throw std::runtime_error("the unit's database is damaged");
                    auto t = std::make_shared<library::EngineTrack>();
                    t->id = library::TrackKey(static_cast<std::int64_t>(tracks.size() + 1));
                    t->title = e.path().filename().string();
                    tracks.push_back(std::move(t));
                }
            return std::make_unique<library::BridgedLibrary>(std::move(tracks),
                                                             std::vector<library::Crate>{});
        };
        k.signature = [cache_name](const library::KindContext& ctx, const std::string& path) {
            return _listing(ctx.data_folder / cache_name, path);
        };
        k.adoption.emplace();
        k.adoption->cache_path = [cache_name](const library::KindContext& ctx) {
            return (ctx.data_folder / cache_name).string();
        };
        k.watcher.emplace();
        k.watcher->open = [this, name](const library::KindContext& ctx,
                                       const std::string&) -> server::PollerPtr {
            auto p = std::make_unique<FakePoller>();
            p->lease = ctx.links->attach(name, ctx.stop, [this] { return link; });
            {
                std::lock_guard g(link->lock);
                link->views.push_back({ctx.stop, ctx});
            }
            link->hand_over();
            std::lock_guard g(link->lock);
            ++link->attached;  // counted once the replay has been handed over
            return p;
        };
        return k;
    }

    // Waits until `n` pollers in all have attached to the link (the watchers run on their own
    // threads), then for the switches their hand-overs started.
    void settle(int n) {
        for (int i = 0; i < 10000; ++i) {
            {
                std::lock_guard g(link->lock);
                if (link->attached >= n) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::lock_guard g(link->lock);
        ASSERT_GE(link->attached, n);
    }
    // The Brain's network poller, once its watcher has stored it (just after the poller
    // attached and was counted).
    std::shared_ptr<library::NowPlayingPoller> poller_of(const std::shared_ptr<server::Brain>& b) {
        for (int i = 0; i < 10000 && !b->network_poller(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return b->network_poller();
    }
    void settle_and_join(int n) {
        settle(n);
        svc->adopter().join();
    }
    fs::path cache(const std::string& kind) const {
        return home.path() / ".tavelo" / (kind + "-cache");
    }
    bool noted(const std::shared_ptr<server::Brain>& b, const std::string& line) const {
        for (const auto& l : b->recent_log())
            if (l.find(line) != std::string::npos) return true;
        return false;
    }

    TempDir home;
    // Builds from a kind's cache, and what the next one does first (on the switch's thread,
    // under the service's switch lock, while the Brain it replaces is still current).
    std::atomic<int> cache_builds{0};
    std::function<void()> during_cache_build;
    core::FakeClock clock;
    std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
    library::KindDescriptor unit, sticks;
    std::unique_ptr<server::Service> svc;
};

TEST_F(NetworkKinds, UnitFoldersAreAdoptedOncePerChangeOverOneLink) {
    ::testing::internal::CaptureStdout();
    auto first = svc->switch_library("unit", "");
    settle_and_join(1);
    EXPECT_EQ(svc->brain(), first);  // nothing copied from the unit yet: an empty cache
    const auto poller = poller_of(first);
    ASSERT_TRUE(poller);
    EXPECT_EQ(poller->connected(), std::vector<std::string>{"SC6000 (1 views)"});

    fs::create_directories(cache("unit") / "USB 1");
    std::ofstream(cache("unit") / "USB 1" / "a.mp3") << "a";
    link->folders = {(cache("unit") / "USB 1").string()};
    link->hand_over();
    settle_and_join(2);  // the new Brain's poller attached, was handed the same, did not switch
    auto adopted = svc->brain();
    ASSERT_NE(adopted, first);
    EXPECT_TRUE(first->stop_event().is_set());
    EXPECT_EQ(adopted->library_path(), cache("unit").string());
    EXPECT_EQ(adopted->lib().all_tracks().size(), 1u);
    EXPECT_TRUE(noted(adopted, "suggesting from the Engine unit's drives: USB 1"));
    link->hand_over();
    svc->adopter().join();
    EXPECT_EQ(svc->brain(), adopted);

    fs::create_directories(cache("unit") / "SD");
    std::ofstream(cache("unit") / "SD" / "b.mp3") << "b";
    link->folders.push_back((cache("unit") / "SD").string() + "/");
    link->hand_over();
    settle_and_join(3);
    auto again = svc->brain();
    ASSERT_NE(again, adopted);
    EXPECT_EQ(again->lib().all_tracks().size(), 2u);
    EXPECT_TRUE(noted(again, "suggesting from the Engine unit's drives: USB 1, SD"));

    // A cache that cannot be built keeps the Brain serving and says why.
    std::ofstream(cache("unit") / "SD" / "broken") << "x";
    link->hand_over();
    svc->adopter().join();
    EXPECT_EQ(svc->brain(), again);
    EXPECT_TRUE(
        noted(again, "couldn't switch to the unit's library: the unit's database is damaged"));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("  couldn't switch to the unit's library: the unit's database is damaged"),
              std::string::npos);

    // One link served every Brain; the stopped ones' attachments end, the current one's stays.
    clock.advance(60);
    svc->network_links().housekeep();
    svc->network_links().housekeep();
    EXPECT_EQ(link->stops, 0);
    EXPECT_EQ(svc->network_links().attachments("unit"), 1u);
    svc->stop();
    EXPECT_EQ(link->stops, 1);
}

TEST_F(NetworkKinds, SticksAreSavedEveryTimeAndAdoptedWhenTheyChange) {
    auto first = svc->switch_library("sticks", "");
    settle_and_join(1);
    link->sticks = {{{2, 3}, {'p', 'd', 'b'}}, {{3, 3}, {'x'}}};
    link->hand_over();
    settle_and_join(2);
    auto adopted = svc->brain();
    ASSERT_NE(adopted, first);
    EXPECT_EQ(adopted->library_path(), cache("sticks").string());
    EXPECT_EQ(adopted->lib().all_tracks().size(), 2u);
    EXPECT_TRUE(noted(adopted, "suggesting from 2 stick(s) in the players"));

    // The same sticks again: saved (a file removed meanwhile comes back) and no switch.
    fs::remove(cache("sticks") / "player3-slot3.pdb");
    link->hand_over();
    svc->adopter().join();
    EXPECT_TRUE(fs::exists(cache("sticks") / "player3-slot3.pdb"));
    EXPECT_EQ(svc->brain(), adopted);

    // Unit folders mean nothing to a kind that keeps sticks, and a stopped Brain adopts nothing.
    svc->adopter().adopt_unit_libraries(adopted, {"/elsewhere"});
    link->sticks[{4, 1}] = {'n', 'e', 'w'};
    svc->adopter().adopt_player_sticks(first, link->sticks);
    svc->adopter().join();
    EXPECT_EQ(svc->brain(), adopted);
    EXPECT_FALSE(fs::exists(cache("sticks") / "player4-slot1.pdb"));
}

// A link tells every running Brain, so the Brain a switch is replacing is handed the libraries
// once more while the switch builds its successor. That late hand-over must not switch again:
// the successor was handed the same and decides.
TEST_F(NetworkKinds, AHandOverToABrainBeingReplacedSwitchesNothing) {
    for (const std::string kind : {"unit", "sticks"}) {
        SCOPED_TRACE(kind);
        cache_builds = 0;
        const int attached_before = link->attached;
        auto first = svc->switch_library(kind, "");
        settle_and_join(attached_before + 1);
        link->sticks.clear();
        link->folders.clear();
        fs::create_directories(cache(kind) / "USB 1");
        std::ofstream(cache(kind) / "USB 1" / "a.mp3") << "a";
        if (kind == "unit")
            link->folders = {(cache(kind) / "USB 1").string()};
        else
            link->sticks = {{{2, 3}, {'p', 'd', 'b'}}};
        during_cache_build = [&] {
            EXPECT_EQ(svc->brain(), first);
            EXPECT_FALSE(first->stop_event().is_set());
            if (kind == "unit")
                svc->adopter().adopt_unit_libraries(first, link->folders);
            else
                svc->adopter().adopt_player_sticks(first, link->sticks);
            // Its library file replaced at the same moment: rereading it would switch back.
            svc->adopter().reload_replaced(first);
        };
        link->hand_over();
        settle_and_join(attached_before + 2);
        svc->adopter().join();  // the switches asked for while the first one ran
        EXPECT_EQ(cache_builds, 1);
        auto adopted = svc->brain();
        ASSERT_NE(adopted, first);
        EXPECT_EQ(adopted->library_path(), cache(kind).string());
        EXPECT_TRUE(first->stop_event().is_set());
    }
}

}  // namespace
}  // namespace tavelo::testing
