// The library's flat maps: the track map and the identity digest map keep the first or the last
// value as they promise, and find every entry again after growing past their first table.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "library/bridge_common.h"
#include "library/digest_map.h"
#include "library/normalize.h"
#include "library/track_map.h"

namespace tavelo::library {
namespace {

std::shared_ptr<EngineTrack> track(TrackKey id, std::string title) {
    auto t = std::make_shared<EngineTrack>();
    t->id = std::move(id);
    t->title = std::move(title);
    return t;
}

TEST(TrackMap, KeepsOrReplacesAsAskedAndFindsEveryEntryAfterGrowing) {
    TrackMap m;  // no reserve: grows from its first table
    const int n = 5000;
    // Ids that are not their track's own (aliases), stored before the table grows.
    EXPECT_TRUE(m.try_emplace(TrackKey("alias"), track(3, "aliased")));
    for (int i = 0; i < n; ++i) EXPECT_TRUE(m.try_emplace(i, track(i, "int")));
    m.insert_or_assign(9, track(n + 9, "under nine"));  // an own id replaced by an alias
    m.insert_or_assign(9, track(9, "nine again"));      // and back
    m.insert_or_assign(10, track(n + 10, "under ten"));
    EXPECT_TRUE(m.try_emplace(TrackKey("7"), track("7", "text")));  // a text never equals an int
    EXPECT_FALSE(m.try_emplace(7, track(7, "second")));
    m.insert_or_assign(8, track(8, "replaced"));
    m.insert_or_assign(TrackKey("new"), track("new", "added"));
    EXPECT_EQ(m.size(), static_cast<std::size_t>(n + 3));
    for (int i = 0; i < n; ++i) {
        const auto* t = m.find(i);
        ASSERT_TRUE(t) << i;
        EXPECT_EQ((*t)->id, TrackKey(i == 10 ? n + 10 : i));
    }
    EXPECT_EQ((*m.find(TrackKey("alias")))->title, "aliased");
    EXPECT_EQ((*m.find(9))->title, "nine again");
    EXPECT_EQ((*m.find(10))->title, "under ten");
    EXPECT_EQ(m.find(n + 10), nullptr);  // a track is found by the key it is stored under
    const auto entries = m.entries();
    ASSERT_EQ(entries.size(), m.size());
    EXPECT_EQ(entries[0].first, TrackKey("alias"));  // in the order first added, each as stored
    EXPECT_EQ(entries[11].first, TrackKey(10));
    EXPECT_EQ(entries[11].second->title, "under ten");
    EXPECT_EQ((*m.find(7))->title, "int");
    EXPECT_EQ((*m.find(8))->title, "replaced");
    EXPECT_EQ((*m.find(TrackKey("7")))->title, "text");
    EXPECT_EQ((*m.find(TrackKey("new")))->title, "added");
    EXPECT_EQ(m.find(n), nullptr);
    EXPECT_EQ(TrackMap{}.find(1), nullptr);
}

TEST(BridgedLibrary, TheLaterLocalTrackWinsAndStreamingNeverHidesOne) {
    BridgedLibrary lib({track(1, "first"), track(1, "later"), track(2, "local")}, {}, std::nullopt,
                       0, {}, {track(2, "streaming"), track(3, "streaming only")});
    EXPECT_EQ(lib.find(1)->title, "later");
    EXPECT_EQ(lib.find(2)->title, "local");
    EXPECT_EQ(lib.find(3)->title, "streaming only");
    EXPECT_EQ(lib.map_size(), 3u);
    lib.add_alias(TrackKey("alias"), lib.find(1));
    EXPECT_EQ(lib.find(TrackKey("alias"))->title, "later");
    EXPECT_EQ(lib.map_entries().size(), 4u);
}

TEST(DigestMap, KeepsTheFirstValueAndFindsEveryDigestAfterGrowing) {
    DigestMap<int> m;
    const int n = 3000;
    for (int i = 0; i < n; ++i) {
        auto d = make_identities("artist", "title " + std::to_string(i), 200).track_id;
        EXPECT_TRUE(m.try_emplace(d, i));
        EXPECT_FALSE(m.try_emplace(d, -1));
    }
    EXPECT_EQ(m.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const int* v =
            m.find(make_identities("artist", "title " + std::to_string(i), 200).track_id);
        ASSERT_TRUE(v) << i;
        EXPECT_EQ(*v, i);
    }
    EXPECT_EQ(m.find(make_identities("artist", "missing", 200).track_id), nullptr);
}

}  // namespace
}  // namespace tavelo::library
