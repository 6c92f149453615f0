// The Brain over a fixture library: construction, track changes, verdicts, controls, on air.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "brain/brain_fixture.h"
#include "fixtures/read_only_folder.h"
#include "sources/serato/serato_adapter.h"

namespace tavelo::testing {
namespace {

using library::TrackKey;
using nlohmann::json;

// GoogleTest builds a new instance for each test, so every test has its own database, home folder,
// clock and Brain. Only process-wide state passes from one test to the next.
class BrainTest : public ::testing::Test {
  protected:
    server::Brain& brain() { return env.brain(); }
    // at() throws on an index outside the fixture's 40 tracks, so a wrong number fails the test
    // instead of reading past the end.
    TrackKey id(int i) { return BrainEnv::id_of(env.tracks().at(i)); }
    BrainEnv env;
};

TEST(BrainConstruction, PrintsWhatItLoadedAndLearned) {
    // The Brain is not built here, because its construction has to run inside the capture below.
    BrainEnv env(false);
    std::shared_ptr<server::Brain> b;
    const std::string out = capture_stdout([&] { b = env.make_brain(); });
    EXPECT_NE(out.find("loading Serato library ...\n"), std::string::npos) << out;
    EXPECT_NE(out.find(b->engine().describe()), std::string::npos);
    // Last week's 14 loads give 13 neighbouring pairs; the learned line or the too-little one.
    const std::regex learned(
        R"(learned from [0-9,]+ transitions \(skip rate [0-9]+%, [0-9]+ risky genre jumps(, set curve from [0-9]+ sessions)?\))");
    // The 14 entries are the past session's loads; tonight's session is still empty.
    const std::regex too_little(
        "history has 14 entries but not enough usable transitions to learn from yet");
    // Either line will do: the test holds that the outcome of learning is reported, not which
    // outcome it is.
    EXPECT_TRUE(std::regex_search(out, learned) || std::regex_search(out, too_little)) << out;
    EXPECT_EQ(out.find("your dig verdicts"), std::string::npos) << "no verdicts yet";
    EXPECT_TRUE(b->store());
    EXPECT_EQ(b->live().source, "waiting");
    EXPECT_EQ(b->status_summary()["tracks"], FIXTURE_TRACKS);
}

TEST(BrainConstruction, VerdictsAndControlsCarryOverToTheNextBrainButNotTheCrate) {
    BrainEnv env;
    auto& first = env.brain();
    first.rate(BrainEnv::id_of(env.tracks()[0]), "yes");
    first.rate(BrainEnv::id_of(env.tracks()[1]), "yes");
    first.rate(BrainEnv::id_of(env.tracks()[2]), "no");
    first.set_controls(json(-1), true, std::string(GIG_CRATE));
    // Without this check the empty crate expected of the second Brain would prove nothing, since
    // the filter might never have been set.
    ASSERT_EQ(first.live().controls.crate, GIG_CRATE);

    std::shared_ptr<server::Brain> second;
    // The first Brain is still alive here, so the second has to find the verdicts in the shared
    // store while the first is still using it.
    const std::string out = capture_stdout([&] { second = env.make_brain(); });
    EXPECT_NE(out.find("your dig verdicts: 1 no, 2 yes\n"), std::string::npos) << out;
    const auto c = second->live().controls;
    EXPECT_EQ(c.lean, -1);
    EXPECT_TRUE(c.lift);
    EXPECT_EQ(c.crate, "");
    // The lean has to reach the engine as well as the live state, or the controls would show -1
    // while the scoring ignored it.
    EXPECT_EQ(second->engine().lean(), -1);
    EXPECT_EQ(second->rating_of(BrainEnv::id_of(env.tracks()[2])), "no");

    // The whole object is compared, so a crate written to the config would fail here. That the
    // crate is not saved is why the second Brain starts without one.
    const json config = server::load_config(env.settings);
    EXPECT_EQ(config["controls"], (json{{"lean", -1}, {"lift", true}}));
}

TEST(BrainConstruction, ALearningFailureIsNotedAndTheBrainStillSuggests) {
    BrainEnv env(false);
    // A plain file stands where the store's folder would have to be, so no database can be opened
    // or created below it.
    std::ofstream(env.dir.path / "not-a-folder") << "x";
    // The options are filled in by hand because make_brain() offers no way to choose the store
    // path.
    server::BrainOptions o;
    o.settings = &env.settings;
    o.clock = &env.clock;
    o.store_path = env.dir.path / "not-a-folder" / "tavelo.db";
    server::Brain b(env.db_path.string(), "serato", o);
    EXPECT_FALSE(b.store());
    const auto log = b.recent_log();
    // Exactly one line, so the failure is noted once. The text is searched for and not compared,
    // because a time stands before it and the cause after it.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("  learning store unavailable: "), std::string::npos) << log[0];

    b.set_current(BrainEnv::id_of(env.tracks()[3]), "manual");
    EXPECT_EQ(b.snapshot()["suggestions"].size(), 5u);
    // The verdict holds for tonight, and the caller hears that it was not saved.
    const auto saved = b.rate(BrainEnv::id_of(env.tracks()[3]), "yes");
    ASSERT_FALSE(saved);
    // rfind with position 0 looks only at the start of the text, so 0 means "starts with". The
    // rest of the message is left open.
    EXPECT_EQ(saved.error().rfind("couldn't save the verdict: learning store unavailable", 0), 0u);
    EXPECT_EQ(b.rating_of(BrainEnv::id_of(env.tracks()[3])), "yes");
}

// A home the service cannot write still has last night's verdicts; new ones say they are lost.
TEST(BrainConstruction, AReadOnlyHomeKeepsTheSavedVerdicts) {
    BrainEnv env;
    EXPECT_TRUE(env.brain().rate(BrainEnv::id_of(env.tracks()[0]), "yes"));
    EXPECT_TRUE(env.brain().rate(BrainEnv::id_of(env.tracks()[1]), "no"));
    // The first Brain's store is closed before the folder is locked, so that the second Brain
    // opens the saved file afresh under read-only conditions.
    env.brain().store()->close();
    fixtures::ReadOnlyFolder locked(server::home_data_folder(env.settings));
    // Where the folder cannot be made read-only, the writes below would succeed, so the test is
    // skipped rather than failed.
    if (!locked.ok()) GTEST_SKIP() << locked.reason();
    std::shared_ptr<server::Brain> second;
    capture_stdout([&] { second = env.make_brain(); });
    ASSERT_TRUE(second->store());
    EXPECT_TRUE(second->store()->read_only());
    EXPECT_EQ(second->rating_of(BrainEnv::id_of(env.tracks()[0])), "yes");
    EXPECT_EQ(second->rating_of(BrainEnv::id_of(env.tracks()[1])), "no");
    core::Status saved;
    // The capture only keeps the printed lines out of the test output; the result leaves the
    // lambda through saved.
    capture_stdout([&] { saved = second->rate(BrainEnv::id_of(env.tracks()[2]), "yes"); });
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().rfind("couldn't save the verdict: ", 0), 0u) << saved.error();
    // Controls are saved apart from verdicts and fail with a message of their own, so both paths
    // are tried.
    capture_stdout([&] { saved = second->set_controls(json(2)); });
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().rfind("couldn't save the settings: ", 0), 0u) << saved.error();
}

TEST(BrainConstruction, AMissingLibraryIsANotFoundFailure) {
    BrainEnv env(false);
    server::BrainOptions o;
    o.settings = &env.settings;
    o.clock = &env.clock;
    const std::string missing = (env.dir.path / "nowhere.sqlite").string();
    // A try block is used because the message is checked too. If nothing is thrown, ADD_FAILURE
    // reports it; an exception of another type leaves the test and fails it.
    try {
        server::Brain b(missing, "serato", o);
        ADD_FAILURE() << "built";
    } catch (const library::NotFound& e) {
        EXPECT_EQ(std::string(e.what()), "No such file: " + missing);
    }
}

TEST_F(BrainTest, ARepeatOfTheCurrentTrackChangesNothing) {
    brain().set_current(id(1), "serato", "1");
    const auto before = brain().snapshot();
    // The repeat comes with another source and no deck. Neither may replace what the first call
    // set, and the track may not be counted twice.
    brain().set_current(id(1), "manual");
    EXPECT_EQ(brain().snapshot(), before);
    EXPECT_EQ(brain().live().tracks_played, 1);
    EXPECT_EQ(brain().live().source, "serato");
}

TEST_F(BrainTest, PickingAnOfferedTrackCountsAndAnyOtherClearsTheMark) {
    brain().set_current(id(1), "manual");
    // This is a copy, since the next set_current replaces the live suggestions while offered[0] is
    // still needed.
    const auto offered = brain().live().suggestions;
    ASSERT_EQ(offered.size(), 5u);
    brain().set_current(offered[0].track->id, "manual");
    EXPECT_TRUE(brain().current_from_suggestion());
    EXPECT_EQ(brain().live().took_suggestions, 1);

    const auto now_offered = brain().live().suggestions;
    // Looks for a track that is neither on offer nor already played. The current track has to be
    // passed over too, because choosing it again would be a repeat that changes nothing. With five
    // offers at most seven of the 40 tracks drop out, so one is found.
    for (const auto& t : env.tracks()) {
        const auto tid = BrainEnv::id_of(t);
        bool was_offered = tid == id(1) || tid == offered[0].track->id;
        for (const auto& s : now_offered) was_offered = was_offered || s.track->id == tid;
        if (was_offered) continue;
        brain().set_current(tid, "manual");
        break;
    }
    EXPECT_FALSE(brain().current_from_suggestion());
    // The mark belongs to the current track and is cleared, while the night's tally of taken
    // suggestions stays at 1.
    EXPECT_EQ(brain().live().took_suggestions, 1);
    EXPECT_EQ(brain().live().tracks_played, 3);
}

TEST_F(BrainTest, LocalIdTakesNumbersAndTextsOfDigits) {
    const auto known = env.tracks()[4].asset_id;
    struct Case {
        json raw;
        std::optional<TrackKey> want;
    };
    // Whole numbers pass as an integer, a double or digits with blanks around them. 999999 is well
    // formed but belongs to no track, so the library is consulted as well. true must not pass as
    // the number 1.
    const std::vector<Case> cases = {
        {json(known), TrackKey(known)},
        {json(std::to_string(known)), TrackKey(known)},
        {json(" " + std::to_string(known) + " "), TrackKey(known)},
        {json(static_cast<double>(known)), TrackKey(known)},
        {json("abc"), std::nullopt},
        {json(""), std::nullopt},
        {json(999999), std::nullopt},
        {json(nullptr), std::nullopt},
        {json(true), std::nullopt},
        {json::array({known}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(brain().local_id(c.raw), c.want) << c.raw.dump();
}

TEST_F(BrainTest, RateSetsOrClearsTheVerdictEverywhere) {
    const auto t = id(2);
    struct Case {
        std::string verdict;
        std::optional<std::string> want;
    };
    // The cases run in order on one track. An unknown word clears the "no" before it, and the
    // second "yes" is there so that the empty verdict has something to clear.
    for (const Case& c : std::vector<Case>{{"yes", "yes"},
                                           {"no", "no"},
                                           {"maybe", std::nullopt},
                                           {"yes", "yes"},
                                           {"", std::nullopt}}) {
        brain().rate(t, c.verdict);
        EXPECT_EQ(brain().rating_of(t), c.want) << c.verdict;
        // The verdict is held in three places, the Brain, the store and the engine, and they have
        // to agree after each call. A cleared verdict is a missing entry, not an empty text.
        const auto stored = brain().store()->ratings();
        const auto it = stored.find(t.text());
        EXPECT_EQ(it == stored.end() ? std::nullopt : std::optional(it->second), c.want);
        EXPECT_EQ(brain().engine().ratings.count(t.text()), c.want ? 1u : 0u);
    }
    brain().rate(TrackKey(424242), "yes");  // not a library track
    EXPECT_EQ(brain().store()->ratings().count("424242"), 0u);
}

TEST_F(BrainTest, SuggestionsShowTheirVerdicts) {
    brain().set_current(id(1), "manual");
    // Every track is rated, so the check holds whichever five end up being suggested.
    for (const auto& t : env.tracks()) brain().rate(BrainEnv::id_of(t), "yes");
    const auto snap = brain().snapshot();
    ASSERT_EQ(snap["suggestions"].size(), 5u);
    for (const auto& s : snap["suggestions"]) EXPECT_EQ(s["rating"], "yes") << s.dump();
}

TEST_F(BrainTest, SetControlsClampsAndForgetsUnknownCrates) {
    struct Case {
        std::optional<json> lean;
        std::optional<bool> lift;
        std::optional<std::string> crate;
        int want_lean;
        bool want_lift;
        std::string want_crate;
    };
    // Each case starts from the state the one before it left, and an absent value keeps its
    // control. So lean goes 5 to 2, -9 to -2 and "loud" to 0 while lift stays true from the second
    // case. An unknown crate drops the gig filter instead of keeping it.
    const std::vector<Case> cases = {
        {json(5), std::nullopt, std::nullopt, 2, false, ""},
        {json(-9), true, std::nullopt, -2, true, ""},
        {json("loud"), std::nullopt, std::nullopt, 0, true, ""},
        {std::nullopt, false, std::string(GIG_CRATE), 0, false, GIG_CRATE},
        {json(1), std::nullopt, std::nullopt, 1, false, GIG_CRATE},
        {std::nullopt, std::nullopt, std::string("No Such Crate"), 1, false, ""},
    };
    for (const auto& c : cases) {
        brain().set_controls(c.lean, c.lift, c.crate);
        const auto got = brain().live().controls;
        EXPECT_EQ(got.lean, c.want_lean);
        EXPECT_EQ(got.lift, c.want_lift);
        EXPECT_EQ(got.crate, c.want_crate);
        // The file is read back after each call, so it has to hold the clamped values, and never
        // the crate.
        const auto saved = server::load_config(env.settings)["controls"];
        EXPECT_EQ(saved, (json{{"lean", c.want_lean}, {"lift", c.want_lift}}));
    }
}

TEST_F(BrainTest, ACrateFilterLimitsTheSuggestionsAndShowsInTheControls) {
    brain().set_current(id(30), "manual");
    brain().set_controls(std::nullopt, std::nullopt, std::string(GIG_CRATE));
    const auto snap = brain().snapshot();
    // With no suggestions the loop below would pass without checking anything.
    ASSERT_FALSE(snap["suggestions"].empty());
    for (const auto& s : snap["suggestions"]) {
        const auto sid = brain().local_id(s["id"]);
        ASSERT_TRUE(sid);
        // Asset ids are taken to rise in the order the fixture wrote the tracks, so the gig
        // crate's tracks 0 to 11 all lie below the id of track 12.
        EXPECT_LT(sid->as_int(), env.tracks()[12].asset_id) << "only the gig crate's 12 tracks";
    }
    // Track 30 is in no crate; the filter is listed first anyway.
    EXPECT_EQ(snap["controls"]["crates"], json::array({GIG_CRATE}));
    // Track 11 is in both crates. The gig crate now qualifies as the filter and as a crate of the
    // track, yet may be listed only once.
    brain().set_current(id(11), "manual");
    const auto crates = brain().snapshot()["controls"]["crates"];
    EXPECT_EQ(std::count(crates.begin(), crates.end(), json(GIG_CRATE)), 1);
    EXPECT_NE(std::find(crates.begin(), crates.end(), json("Warmup")), crates.end());
}

TEST_F(BrainTest, WithoutALiveEntryATrackIsOnAirForItsLengthPlusTheGrace) {
    struct Case {
        int track;
        double on_until;  // seconds after it became current
    };
    // Track 3 is 201 s long; the last fixture track has no length.
    for (const Case c : {Case{3, 201 + 20}, Case{FIXTURE_TRACKS - 1, 1200}}) {
        SCOPED_TRACE(c.track);
        // Ends the previous case's track, so that nothing is on air when this one begins.
        brain().reset();
        EXPECT_FALSE(brain().on_air());
        brain().set_current(id(c.track), "manual");
        // The clock stops one second short of the limit and then goes one second past it: for
        // track 3, on air at 220 and off at 222. The limit itself is not tested.
        env.clock.advance(c.on_until - 1);
        auto air = brain().on_air();
        ASSERT_TRUE(air);
        EXPECT_EQ((*air)["id"], env.tracks()[c.track].asset_id);
        // No deck was given to set_current, and reset() has cleared any earlier one, so the deck
        // is empty.
        EXPECT_EQ((*air)["deck"], "");
        env.clock.advance(2);
        EXPECT_FALSE(brain().on_air());
    }
}

TEST_F(BrainTest, ResetStartsTheNightAfreshAndKeepsTheControls) {
    brain().set_controls(json(2), true, std::nullopt);
    brain().set_current(id(1), "serato", "1");
    brain().set_current(id(2), "serato", "2");
    brain().reset();
    const auto s = brain().live();
    // The live state and the Brain's own accessor are checked separately, so that neither keeps
    // the old track.
    EXPECT_FALSE(s.current_id);
    EXPECT_FALSE(brain().current_id());
    EXPECT_EQ(s.source, "waiting");
    EXPECT_EQ(s.deck, "");
    EXPECT_EQ(s.tracks_played, 0);
    EXPECT_TRUE(s.suggestions.empty());
    EXPECT_FALSE(s.suggestions_for);
    EXPECT_EQ(s.controls.lean, 2);
    EXPECT_TRUE(s.controls.lift);
    EXPECT_EQ(brain().snapshot()["played"], 0);
    // Track 1 was played before the reset, so a played list left over from the old night would
    // show up here.
    brain().set_current(id(1), "manual");
    EXPECT_EQ(brain().live().tracks_played, 1) << "a track of the old night counts again";
}

// The pages' copy of the night's played list: a track played again counts once, and a new night
// after a long pause or a reset starts it over.
TEST_F(BrainTest, ThePlayedCountFollowsTheNight) {
    brain().set_current(id(1), "serato", "1");
    brain().set_current(id(2), "serato", "1");
    brain().set_current(id(1), "serato", "1");
    // Three changes but two different tracks.
    EXPECT_EQ(brain().snapshot()["played"], 2);
    // Seven hours without a change count as the end of the night, so the next track starts the
    // list again at 1, and track 4 then adds to that new list.
    env.clock.advance(7 * 3600);
    brain().set_current(id(3), "serato", "1");
    EXPECT_EQ(brain().snapshot()["played"], 1);
    brain().set_current(id(4), "serato", "1");
    EXPECT_EQ(brain().snapshot()["played"], 2);
    brain().reset();
    EXPECT_EQ(brain().snapshot()["played"], 0);
}

TEST_F(BrainTest, TheRecentLogKeepsTheLastFiftyLinesWithTheirTime) {
    for (int i = 0; i < 60; ++i) brain().note("event " + std::to_string(i));
    const auto log = brain().recent_log();
    // Of the 60 lines, 0 to 9 have been dropped, which makes "event 10" the oldest one kept.
    ASSERT_EQ(log.size(), 50u);
    EXPECT_TRUE(
        std::regex_match(log.front(), std::regex(R"([0-2][0-9]:[0-5][0-9]:[0-6][0-9]  event 10)")))
        << log.front();
    EXPECT_NE(log.back().find("  event 59"), std::string::npos);
}

TEST_F(BrainTest, TheProcessWideStateIsSharedByEveryBrain) {
    // Values are set through one Brain and read through the other, in both directions, so a copy
    // kept per Brain would fail.
    auto other = env.make_brain();
    brain().set_pending_update_version("9.9.9");
    EXPECT_EQ(other->pending_update_version(), "9.9.9");
    EXPECT_EQ(other->status_summary()["update_available"], "9.9.9");
    // Clearing the version is also the clean-up: the value lives as long as the process, and later
    // tests would see it. Reopening the requests below does the same.
    brain().set_pending_update_version(std::nullopt);
    EXPECT_TRUE(other->status_summary()["update_available"].is_null());
    other->set_requests_open(false);
    EXPECT_FALSE(brain().snapshot()["requests_open"]);
    other->set_requests_open(true);
    EXPECT_TRUE(brain().requests_open());
}

// A version, and so an event, only when what the pages show differs: the state text or the
// on-air track (the overlay's). Changes that leave both as they were publish nothing and keep the
// tag a page already holds.
TEST_F(BrainTest, OnlyAChangeThePagesSeePublishesAVersion) {
    struct Entry : library::PlayEntry {
        std::string on_deck;
        std::optional<bool> live;
        std::string display() const override { return "A - B"; }
        std::string deck() const override { return on_deck; }
        std::optional<bool> is_live(double) const override { return live; }
    };
    // Returns a new object on each call, so a step can hand over a different entry with equal
    // contents and show that contents decide, not identity.
    auto entry = [](std::string deck, std::optional<bool> live) {
        auto e = std::make_shared<Entry>();
        e->on_deck = std::move(deck);
        e->live = live;
        return e;
    };
    // Made current before the callback is registered, so this change is not recorded.
    brain().set_current(id(0), "serato", "1");
    std::vector<std::uint64_t> published;
    brain().set_on_change([&](std::uint64_t v) { published.push_back(v); });
    struct Step {
        const char* name;
        std::function<void()> change;
        bool shows;
    };
    // The order matters, since each expectation is relative to the step before. An ended entry
    // takes the track off air. One that cannot tell puts it back on, judged by its length, and
    // having no entry at all gives the same answer, so nothing is published then.
    const Step steps[] = {
        {"a log line", [&] { brain().note("polled"); }, false},
        // Without an entry the track is on air on the Brain's deck, as the entry says it is.
        {"an entry of the same deck", [&] { brain().set_live_entry(entry("1", true)); }, false},
        {"another deck", [&] { brain().set_live_entry(entry("2", true)); }, true},
        {"a fresh entry, same deck", [&] { brain().set_live_entry(entry("2", true)); }, false},
        {"it ends", [&] { brain().set_live_entry(entry("2", false)); }, true},
        {"it cannot tell", [&] { brain().set_live_entry(entry("2", std::nullopt)); }, true},
        {"no entry: on air the same", [&] { brain().set_live_entry(nullptr); }, false},
        {"the same notice", [&] { brain().set_notice(""); }, false},
        {"a notice", [&] { brain().set_notice("library changed"); }, true},
        {"lean", [&] { ASSERT_TRUE(brain().set_controls(1)); }, true},
        {"the same track again", [&] { brain().set_current(id(0), "serato", "1"); }, false},
        {"another track", [&] { brain().set_current(id(1), "serato", "1"); }, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        const auto before = brain().state_text();
        // Cleared after the first read, so that only what this step causes is counted.
        published.clear();
        s.change();
        const auto after = brain().state_text();  // a page reads it
        EXPECT_EQ(after->version != before->version, s.shows);
        // A visible change has to publish exactly once, with the very version a page then reads; a
        // second event or an older number would fail.
        EXPECT_EQ(published, s.shows ? std::vector<std::uint64_t>{after->version}
                                     : std::vector<std::uint64_t>{});
        // An unchanged tag lets a page keep the copy it has.
        if (!s.shows) {
            EXPECT_EQ(after->etag, before->etag);
        }
    }
}

}  // namespace
}  // namespace tavelo::testing
