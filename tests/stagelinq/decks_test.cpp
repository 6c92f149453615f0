/*
 * Checks the deck model without a network: `apply_state` turns single StageLinQ states into fields
 * of a DeckState, and `choose_now_playing` picks a deck from a map of them. Time is passed in as
 * plain seconds, so settling is tested with numbers instead of waits. Applying a state can start,
 * restart or clear `on_air_since`, and the choice depends on that value, which is why the order
 * and times of the calls matter.
 */
#include <gtest/gtest.h>

#include "devices/stagelinq/stagelinq_decks.h"

namespace sl = tavelo::stagelinq;
using nlohmann::json;

namespace {

sl::DeckState on_air_deck(double now, bool master = false) {
    sl::DeckState d;
    sl::apply_state(d, "Track/SongName", "Title", now);
    sl::apply_state(d, "Track/SongLoaded", true, now);
    sl::apply_state(d, "ExternalMixerVolume", 1.0, now);
    sl::apply_state(d, "DeckIsMaster", master, now);
    sl::apply_state(d, "PlayState", true, now);
    return d;
}

}  // namespace

TEST(StagelinqDecks, Conversions) {
    EXPECT_EQ(sl::to_text("x"), "x");
    for (const json& empty : {json(nullptr), json(false), json(0), json(0.0), json("")})
        EXPECT_EQ(sl::to_text(empty), "") << empty;
    EXPECT_EQ(sl::to_text(12), "12");
    EXPECT_EQ(sl::to_text(true), "true");

    for (const json& f :
         {json(nullptr), json(false), json(0), json(""), json::array(), json::object()})
        EXPECT_FALSE(sl::to_truth(f)) << f;
    // Truth follows the kind of value, not its text: the string "false" and an array holding 0 are
    // both true, as neither is empty.
    for (const json& t : {json(true), json(2), json("false"), json::array({0}), json{{"a", 1}}})
        EXPECT_TRUE(sl::to_truth(t)) << t;

    // Null, false and empty text read as 0, while text that is no ordinary number gives nullopt,
    // so a caller can tell zero from unreadable.
    const struct {
        json in;
        std::optional<double> out;
    } numbers[] = {{nullptr, 0.0},
                   {false, 0.0},
                   {"", 0.0},
                   {true, 1.0},
                   {0.5, 0.5},
                   {"12.5", 12.5},
                   {" 3 ", 3.0},
                   {"loud", std::nullopt},
                   {"nan", std::nullopt},
                   {json::array(), std::nullopt}};
    for (const auto& c : numbers) EXPECT_EQ(sl::to_number(c.in), c.out) << c.in;
}

TEST(StagelinqDecks, FieldsAndOnAir) {
    sl::DeckState d = on_air_deck(0);
    EXPECT_TRUE(d.on_air());
    sl::apply_state(d, "ExternalMixerVolume", 0.1, 1);
    EXPECT_FALSE(d.on_air());
    EXPECT_FALSE(d.on_air_since);
    sl::apply_state(d, "ExternalMixerVolume", 0.11, 2);
    EXPECT_TRUE(d.on_air());
    EXPECT_EQ(d.on_air_since, 2.0);
    // An unreadable value leaves the old volume standing, whereas null reads as 0 and replaces it.
    sl::apply_state(d, "ExternalMixerVolume", "loud", 3);
    EXPECT_EQ(d.volume, 0.11);
    sl::apply_state(d, "ExternalMixerVolume", nullptr, 3);
    EXPECT_EQ(d.volume, 0.0);

    sl::apply_state(d, "Track/CurrentBPM", 124.0, 4);
    EXPECT_EQ(d.bpm, 124.0);
    sl::apply_state(d, "Track/CurrentBPM", "fast", 4);
    EXPECT_EQ(d.bpm, 124.0);
    sl::apply_state(d, "Track/CurrentBPM", 0, 4);
    // Zero stands for no tempo, so it clears the field instead of being stored.
    EXPECT_FALSE(d.bpm);
    sl::apply_state(d, "Unknown/State", 1, 4);
    sl::apply_state(d, "Track/CurrentKey", "8A", 4);
    EXPECT_EQ(d.key, "8A");

    sl::apply_state(d, "Track/SampleRate", 44100, 5);
    EXPECT_FALSE(d.duration_s());
    sl::apply_state(d, "Track/TrackLength", 200.5 * 44100, 5);
    EXPECT_EQ(d.duration_s(), 200);
    // Halves round to the even second: 200.5 gave 200 above, and 201.5 gives 202.
    sl::apply_state(d, "Track/TrackLength", 201.5 * 44100, 5);
    EXPECT_EQ(d.duration_s(), 202);
    sl::apply_state(d, "Track/SampleRate", 1e-300, 5);
    EXPECT_FALSE(d.duration_s());  // past the range of whole seconds
}

TEST(StagelinqDecks, SettlingRestarts) {
    sl::DeckState d = on_air_deck(0);
    EXPECT_EQ(d.on_air_since, 0.0);
    sl::apply_state(d, "Track/ArtistName", "A", 10);
    sl::apply_state(d, "Track/SongName", "B", 11);
    EXPECT_EQ(d.on_air_since, 11.0);  // the second of the two
    sl::apply_state(d, "Play", true, 12);
    EXPECT_EQ(d.on_air_since, 11.0);  // still on air: unchanged
    sl::apply_state(d, "PlayState", false, 13);
    EXPECT_FALSE(d.on_air_since);
    sl::apply_state(d, "PlayState", true, 14);
    EXPECT_EQ(d.on_air_since, 14.0);
}

TEST(StagelinqDecks, NowPlayingChoice) {
    // The decks start at the given times, and `now` decides which have settled for 3 seconds.
    // Starts 1.5 apart count as one group, in which the master wins and, without one, the later
    // start; at 2.5 apart the older deck drops out even as master.
    const struct {
        const char* what;
        double start1, start2;
        bool master1, master2;
        double now;
        std::optional<std::string> expected;
    } cases[] = {
        {"master wins a near tie", 0, 1.5, true, false, 5, "u 1"},
        {"later start wins a tie without master", 0, 1.5, false, false, 5, "u 2"},
        {"newest group only", 0, 2.5, true, false, 5.5, "u 2"},
        {"settling exactly 3 s counts", 0, 100, false, false, 3, "u 1"},
        {"nothing settled", 0, 0, false, false, 2.9, std::nullopt},
        {"complete tie: first in the map", 1, 1, false, false, 5, "u 1"},
    };
    for (const auto& c : cases) {
        sl::DeckMap decks;
        sl::deck_in(decks, "u 1") = on_air_deck(c.start1, c.master1);
        sl::deck_in(decks, "u 2") = on_air_deck(c.start2, c.master2);
        auto pick = sl::choose_now_playing(decks, c.now);
        EXPECT_EQ(pick ? std::optional(pick->first) : std::nullopt, c.expected) << c.what;
    }
    EXPECT_EQ(sl::split_deck_path("/Engine/Deck12/Track/SongName"),
              (std::pair<std::string, std::string>{"12", "Track/SongName"}));
    // A deck path needs a number after `Deck`, and that number is handed back as text.
    EXPECT_FALSE(sl::split_deck_path("/Engine/Deck/Play"));
    EXPECT_FALSE(sl::split_deck_path("/Mixer/CH1faderPosition"));
    EXPECT_EQ(sl::deck_state_path(2, "Track/SongName"), "/Engine/Deck2/Track/SongName");
}
