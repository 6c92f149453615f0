// Several threads on one Brain, as the service runs it: the watcher changes tracks while HTTP
// threads read the views and change verdicts and controls. Meant for ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "brain/brain_fixture.h"
#include "server/watcher.h"

namespace tavelo::testing {
namespace {

using library::TrackKey;
using nlohmann::json;

// What a page may see: suggestions only for the current track, never a mix.
void check_snapshot(server::Brain& b, std::atomic<int>& bad) {
    const json s = b.snapshot();
    const json& f = s["suggestions_for"];
    if (!f.is_null() && (s["current"].is_null() || s["current"]["id"] != f)) ++bad;
    if (f.is_null() && !s["suggestions"].empty()) ++bad;
    for (const auto& sug : s["suggestions"])
        if (sug["id"] == f) ++bad;  // the playing track is never suggested after itself
}

// Readers like the HTTP threads: state, status, now playing, diagnostics and a search-like scan.
std::vector<std::thread> start_readers(server::Brain& b, std::atomic<bool>& stop,
                                       std::atomic<int>& bad, std::atomic<long>& reads) {
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&, r] {
            while (!stop) {
                check_snapshot(b, bad);
                b.status_summary();
                b.on_air();
                if (r == 0) b.diagnostics();
                for (const auto& t : b.lib().all_tracks_including_streaming()) {
                    if (t->title.find("9") != std::string::npos) server::track_json(*t);
                    b.rating_of(t->id);
                }
                b.by_track_id("x");
                b.lib().find(TrackKey(1));
                ++reads;
            }
        });
    return readers;
}

// Stops and joins every thread it holds, also when an assertion leaves the test early.
struct Crew {
    std::atomic<bool>& stop;
    std::vector<std::thread> threads;
    void join_all() {
        stop = true;
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }
    ~Crew() { join_all(); }
};

template <class Pred>
bool wait_until(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(BrainThreads, ReadersStayConsistentWhileTheWatcherChangesTracks) {
    BrainEnv env;
    auto& b = env.brain();
    const auto streamed = env.add_streaming_track("Live Artist", "Streamed Now", 220);

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<long> reads{0};
    std::atomic<long> cycles{0};
    Crew crew{stop, start_readers(b, stop, bad, reads)};
    crew.threads.emplace_back([&] {
        server::Watcher w(b);
        while (!stop) {
            w.cycle();
            ++cycles;
        }
    });
    // Verdicts and controls from a phone, at a phone's pace: a tight loop would hold the
    // suggestion lock nearly all the time and starve the watcher.
    crew.threads.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            b.rate(BrainEnv::id_of(env.tracks()[i % 20]), i % 3 ? "yes" : "clear");
            b.set_controls(json(i % 5 - 2), i % 2 == 0, std::nullopt);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    ASSERT_TRUE(wait_until([&] { return cycles > 0; }));

    std::optional<std::int64_t> previous;
    for (int i = 0; i < 10; ++i) {
        const auto& t = i == 4 ? streamed : env.tracks()[(i * 7) % 30];
        const auto entry = env.load(i % 2 ? "2" : "1", t);
        if (previous) env.end(*previous);
        previous = entry;
        // A whole cycle after the writes, so the watcher has seen the load before time moves.
        const auto seen = cycles.load();
        ASSERT_TRUE(wait_until([&] { return cycles > seen + 1; }));
        env.clock.advance(46);
        ASSERT_TRUE(wait_until([&] {
            auto cur = b.current_id();
            auto track = cur ? b.lib().find(*cur) : nullptr;
            return track && track->title == t.title;
        })) << "track "
            << i << " was not applied; log: " << json(b.recent_log()).dump() << " cycles "
            << cycles;
    }
    crew.join_all();
    EXPECT_EQ(bad, 0);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(b.live().tracks_played, 10);
}

TEST(BrainThreads, TwoQuickTrackChangesLeaveSuggestionsForTheCurrentTrack) {
    BrainEnv env;
    auto& b = env.brain();
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<long> reads{0};
    Crew crew{stop, start_readers(b, stop, bad, reads)};
    for (int round = 0; round < 20; ++round) {
        const auto a = BrainEnv::id_of(env.tracks()[round % 15]);
        const auto c = BrainEnv::id_of(env.tracks()[15 + round % 15]);
        std::thread first([&] { b.set_current(a, "serato", "1"); });
        std::thread second([&] { b.set_current(c, "manual"); });
        first.join();
        second.join();
        const auto s = b.live();
        ASSERT_TRUE(s.current_id);
        ASSERT_TRUE(s.suggestions_for);
        EXPECT_EQ(*s.suggestions_for, *s.current_id);
        EXPECT_EQ(s.suggestions.size(), 5u);
    }
    crew.join_all();
    EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace tavelo::testing
