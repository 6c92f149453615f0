// The JSON views the pages read: every key with its JSON type, rounding, the plan state.
#include <gtest/gtest.h>

#include <map>

#include "brain/brain_fixture.h"

namespace tavelo::testing {
namespace {

using library::TrackKey;
using nlohmann::json;
using Types = std::map<std::string, std::string>;

// Names the JSON type for comparison with the tables below. Integers are tested before numbers
// because is_number() is true for both; in the other order "int" would never be returned. What
// passes none of the tests is reported as an object.
std::string type_of(const json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "bool";
    if (v.is_number_integer()) return "int";
    if (v.is_number()) return "number";
    if (v.is_string()) return "string";
    if (v.is_array()) return "array";
    return "object";
}

// Exactly these keys, each of its type ("number" also admits a whole number).
void expect_shape(const json& record, const Types& want, const std::string& what) {
    // Many calls share this helper, so the trace adds the record's name to a failure that would
    // otherwise point only at these lines.
    SCOPED_TRACE(what);
    // An ASSERT leaves this helper but not the calling test, which goes on with its next check.
    ASSERT_TRUE(record.is_object()) << record.dump();
    for (const auto& [key, type] : want) {
        // This must come before the lookup: operator[] on a const json has no defined result for a
        // missing key.
        ASSERT_TRUE(record.contains(key)) << "missing " << key;
        const std::string got = type_of(record[key]);
        // The allowance goes one way. A bpm written as 128 passes for "number", but 3.0 fails
        // where "int" is wanted.
        const bool ok = got == type || (type == "number" && got == "int");
        EXPECT_TRUE(ok) << key << " is " << got << ", wanted " << type;
    }
    // The reverse direction: a key added to a view fails here until its table lists it, so views
    // and tables have to change together.
    for (const auto& [key, value] : record.items())
        EXPECT_TRUE(want.count(key)) << "unexpected key " << key;
}

// The part that the current track and each suggestion have in common. A bpm of null would fail, so
// these tracks need a known tempo.
const Types TRACK = {{"id", "int"},     {"artist", "string"},  {"title", "string"},
                     {"bpm", "number"}, {"camelot", "string"}, {"genre", "string"},
                     {"plays", "int"},  {"new", "bool"}};

// Takes base by value, so the shared TRACK table stays as it is. Where both have a key, the type
// from more wins.
Types with(Types base, const Types& more) {
    for (const auto& [k, v] : more) base[k] = v;
    return base;
}

// Three keys change with playback: current, suggestions_for and current_since are null until a
// track is set. The plan is null in both cases because the test using this table saves none.
Types snapshot_types(bool playing) {
    return {{"source", "string"},     {"library_kind", "string"},
            {"device", "string"},     {"deck", "string"},
            {"played", "int"},        {"current", playing ? "object" : "null"},
            {"requests", "array"},    {"requests_open", "bool"},
            {"remote", "bool"},       {"suggestions_for", playing ? "int" : "null"},
            {"plan", "null"},         {"controls", "object"},
            {"suggestions", "array"}, {"current_since", playing ? "number" : "null"},
            {"notice", "string"}};
}

// Only current depends on playback here; the other keys keep their type from the start.
Types status_types(bool playing) {
    return {{"version", "string"},
            {"quit", "string"},
            {"login_item", "object"},
            {"played_tonight", "int"},
            {"took_suggestions", "int"},
            {"library_kind", "string"},
            {"tracks", "int"},
            {"curated_crates", "int"},
            {"full_trust", "int"},
            {"live", "bool"},
            {"current", playing ? "object" : "null"},
            {"remote", "bool"},
            {"host", "bool"},
            {"update_available", "null"},
            {"update_url", "string"},
            {"host_configured", "bool"},
            {"host_sync_error", "string"},
            {"machine_id", "string"},
            {"engine_units", "array"},
            {"notice", "string"}};
}

// Checked apart from the snapshot, whose own table only says that controls is an object.
const Types CONTROLS = {
    {"lean", "int"}, {"lift", "bool"}, {"crate", "string"}, {"crates", "array"}};

TEST(Views, EveryKeyHasItsTypeBeforeAndAfterATrack) {
    BrainEnv env;
    auto& b = env.brain();
    auto snap = b.snapshot();
    // The waiting state is checked first, since no call in this test takes the Brain back to it
    // once a track is set.
    expect_shape(snap, snapshot_types(false), "snapshot, waiting");
    expect_shape(snap["controls"], CONTROLS, "controls, waiting");
    EXPECT_TRUE(snap["suggestions"].empty());
    EXPECT_TRUE(snap["controls"]["crates"].empty());
    EXPECT_EQ(snap["source"], "waiting");
    EXPECT_EQ(snap["device"], "computer");
    expect_shape(b.status_summary(), status_types(false), "status, waiting");

    b.set_current(BrainEnv::id_of(env.tracks()[1]), "serato", "2");
    snap = b.snapshot();
    expect_shape(snap, snapshot_types(true), "snapshot, playing");
    expect_shape(snap["current"], TRACK, "current track");
    // Has to be an ASSERT: with an empty list the loop below would check nothing and still pass.
    ASSERT_EQ(snap["suggestions"].size(), 5u);
    // The rating is null because this test gives no verdicts.
    const Types suggestion = with(TRACK, {{"reason", "string"},
                                          {"why", "string"},
                                          {"crate", "string"},
                                          {"score", "number"},
                                          {"wildcard", "bool"},
                                          {"goto", "bool"},
                                          {"rating", "null"}});
    for (const auto& s : snap["suggestions"]) expect_shape(s, suggestion, "suggestion");
    const auto status = b.status_summary();
    expect_shape(status, status_types(true), "status, playing");
    // The source decides this flag: "serato" counts as live, while the same kind of call with
    // "manual" at the end of the test does not.
    EXPECT_TRUE(status["live"]) << "serato is a library kind";
    expect_shape(status["login_item"], {{"supported", "bool"}, {"enabled", "bool"}}, "login");

    // Read while a track is playing, so current is an object. Both last_error keys are null
    // because no request has failed.
    const Types diagnostics = {{"version", "string"},
                               {"commit", "string"},
                               {"library_kind", "string"},
                               {"generated_at", "string"},
                               {"uptime_seconds", "int"},
                               {"played_tonight", "int"},
                               {"took_suggestions", "int"},
                               {"pick_stats", "object"},
                               {"platform", "string"},
                               {"db_path", "string"},
                               {"tracks", "int"},
                               {"curated_crates", "int"},
                               {"full_trust", "int"},
                               {"source", "string"},
                               {"current", "object"},
                               {"remote_enabled", "bool"},
                               {"remote_last_error", "null"},
                               {"host_enabled", "bool"},
                               {"host_last_error", "null"},
                               {"recent_log", "array"}};
    expect_shape(b.diagnostics(), diagnostics, "diagnostics");

    b.set_current(BrainEnv::id_of(env.tracks()[2]), "manual");
    EXPECT_FALSE(b.status_summary()["live"]) << "a manual pick is not live";
}

TEST(Views, TrackJsonRoundsAndFallsBack) {
    library::EngineTrack t;
    t.id = TrackKey("abc-1");
    t.artist = "A";
    t.title = "T";
    t.genre = "House";
    // The expected value is json rather than a double, so that a row can also ask for null.
    struct Case {
        std::optional<double> bpm;
        json want;
    };
    // 124.25 is stored exactly, and the tie goes to the even digit, 124.2. 124.35 is stored
    // slightly below its written value and so gives 124.3. 127.96 carries over to 128.0. A tempo
    // of zero is treated like a missing one and becomes null.
    for (const Case& c : std::vector<Case>{{124.25, 124.2},
                                           {124.35, 124.3},
                                           {127.96, 128.0},
                                           {0.0, nullptr},
                                           {std::nullopt, nullptr}}) {
        t.bpm = c.bpm;
        // The -1 is only printed on failure, in place of a missing tempo.
        EXPECT_EQ(server::track_json(t)["bpm"], c.want) << (c.bpm ? *c.bpm : -1);
    }
    auto j = server::track_json(t);
    EXPECT_EQ(j["id"], "abc-1") << "text ids stay texts";
    // No detailed genre is set yet, so the plain one is shown; once genre_detail is filled in
    // below, it takes precedence.
    EXPECT_EQ(j["genre"], "House");
    // A track counts as new while its play count is zero, so the three plays set below turn this
    // to false.
    EXPECT_EQ(j["new"], true);
    t.genre_detail = "Deep House";
    t.play_count = 3;
    j = server::track_json(t);
    EXPECT_EQ(j["genre"], "Deep House");
    EXPECT_EQ(j["plays"], 3);
    EXPECT_EQ(j["new"], false);
    EXPECT_EQ(server::round_to(0.12345, 3), 0.123);
    EXPECT_EQ(server::round_to(0.6665, 3), 0.666) << "0.6665 is stored just below the tie";
}

TEST(Views, ThePlanStateFollowsThePlayedTracks) {
    BrainEnv env(false);
    // Works out a portable id without a Brain, which does not exist yet because the plan has to be
    // saved first. Artist, title and duration must match the library's own values, or the plan
    // entry would find no local track.
    auto tid = [&](int i) {
        library::EngineTrack t;
        t.artist = env.tracks()[i].artist;
        t.title = env.tracks()[i].title;
        t.duration_s = env.tracks()[i].length_sec;
        return t.track_id();
    };
    // Saved before make_brain, since the new Brain picks up its plan from there. The third entry
    // matches no track, to show that a plan may name tracks this library lacks.
    server::save_active_plan(env.settings,
                             json{{"id", 7},
                                  {"name", "Friday"},
                                  {"tracks", json::array({{{"track_id", tid(1)}, {"title", "one"}},
                                                          {{"track_id", tid(2)}},
                                                          {{"track_id", "not-in-the-library"}}})}});
    auto b = env.make_brain();
    auto plan = b->snapshot()["plan"];
    ASSERT_TRUE(plan.is_object()) << plan.dump();
    // Nothing has been played, so pos is -1 and next, one further on, is 0. An idle Brain does not
    // count as off the plan.
    EXPECT_EQ(plan["pos"], -1);
    EXPECT_EQ(plan["next"], 0);
    EXPECT_EQ(plan["off_plan"], false);
    EXPECT_EQ(plan["name"], "Friday");
    // The saved plan has no series, yet the view still supplies the key as text.
    EXPECT_EQ(plan["series"], "");
    // The view adds the local id to each entry it can match, and null to the unknown one instead
    // of leaving it out.
    EXPECT_EQ(plan["tracks"][0]["local_id"], env.tracks()[1].asset_id);
    EXPECT_TRUE(plan["tracks"][2]["local_id"].is_null());

    b->set_current(BrainEnv::id_of(env.tracks()[1]), "manual");
    plan = b->snapshot()["plan"];
    EXPECT_EQ(plan["tracks"][0]["state"], "playing");
    EXPECT_EQ(plan["tracks"][0]["title"], "one") << "plan keys are kept";
    // The first plan entry is now playing, so pos moves from -1 to 0 and next from 0 to 1.
    EXPECT_EQ(plan["pos"], 0);
    EXPECT_EQ(plan["next"], 1);
    EXPECT_EQ(plan["off_plan"], false);

    // Track 9 is not in the plan. Entry 0 therefore turns from playing to played, entry 1 stays
    // unmarked, and off_plan becomes true.
    b->set_current(BrainEnv::id_of(env.tracks()[9]), "manual");
    plan = b->snapshot()["plan"];
    EXPECT_EQ(plan["tracks"][0]["state"], "played");
    EXPECT_EQ(plan["tracks"][1]["state"], "");
    EXPECT_EQ(plan["off_plan"], true);
}

}  // namespace
}  // namespace tavelo::testing
