// Checks that a JSON object carries the keys the pages read, with the types they expect.
#pragma once
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace tavelo::testing {

// Int takes only numbers held as integers, so 120.0 fails it, while Num takes 120 and 120.0 alike.
// The OrNull shapes allow a null value, not a missing key.
enum class Shape { Str, Int, Num, Bool, Obj, Arr, Id, StrOrNull, ObjOrNull, NumOrNull, IdOrNull };

inline bool shape_ok(const nlohmann::json& v, Shape s) {
    switch (s) {
        case Shape::Str:
            return v.is_string();
        case Shape::Int:
            return v.is_number_integer();
        case Shape::Num:
            return v.is_number();
        case Shape::Bool:
            return v.is_boolean();
        case Shape::Obj:
            return v.is_object();
        case Shape::Arr:
            return v.is_array();
        // Both 7 and "7" pass as an id; 7.0 does not, because the parser keeps it as a
        // floating-point number.
        case Shape::Id:
            return v.is_number_integer() || v.is_string();
        case Shape::StrOrNull:
            return v.is_null() || v.is_string();
        case Shape::ObjOrNull:
            return v.is_null() || v.is_object();
        case Shape::NumOrNull:
            return v.is_null() || v.is_number();
        case Shape::IdOrNull:
            return v.is_null() || v.is_number_integer() || v.is_string();
    }
    // Reached only by a value outside the enum. With no default case, the compiler can warn when a
    // shape is added without a check of its own.
    return false;
}

using Keys = std::vector<std::pair<std::string, Shape>>;

// A value that is not an object ends this function at once, but not the calling test. After that
// the failures do not stop the loop, so one run names every missing or mistyped key. Keys that are
// not in the list are ignored.
inline void expect_shape(const nlohmann::json& obj, const Keys& keys, const std::string& where) {
    ASSERT_TRUE(obj.is_object()) << where << ": " << obj.dump();
    for (const auto& [key, shape] : keys) {
        auto it = obj.find(key);
        if (it == obj.end()) {
            ADD_FAILURE() << where << ": missing " << key;
            // The iterator is at the end here and must not be read by the check below.
            continue;
        }
        EXPECT_TRUE(shape_ok(*it, shape)) << where << ": " << key << " = " << it->dump();
    }
}

// Only bpm may be null. A track without an artist, a key or a genre has to send text for it, and
// empty text passes.
inline const Keys TRACK_KEYS = {{"id", Shape::Id},       {"artist", Shape::Str},
                                {"title", Shape::Str},   {"bpm", Shape::NumOrNull},
                                {"camelot", Shape::Str}, {"genre", Shape::Str},
                                {"plays", Shape::Int},   {"new", Shape::Bool}};

// With nothing playing, current may be null, but the key must still be there. The same goes for
// plan and suggestions_for.
inline const Keys SNAPSHOT_KEYS = {
    {"source", Shape::Str},      {"library_kind", Shape::Str},
    {"device", Shape::Str},      {"deck", Shape::Str},
    {"played", Shape::Int},      {"current", Shape::ObjOrNull},
    {"requests", Shape::Arr},    {"requests_open", Shape::Bool},
    {"remote", Shape::Bool},     {"suggestions_for", Shape::IdOrNull},
    {"plan", Shape::ObjOrNull},  {"controls", Shape::Obj},
    {"suggestions", Shape::Arr}, {"notice", Shape::Str}};

// Holds just what a suggestion adds to a track; expect_snapshot checks the same object against
// TRACK_KEYS as well.
inline const Keys SUGGESTION_KEYS = {{"reason", Shape::Str},      {"why", Shape::Str},
                                     {"crate", Shape::Str},       {"score", Shape::Num},
                                     {"wildcard", Shape::Bool},   {"goto", Shape::Bool},
                                     {"rating", Shape::StrOrNull}};

// Shares no key with STATUS_KEYS, so passing one list says nothing about the other.
inline const Keys STATUS_ADDRESS_KEYS = {
    {"phone_url", Shape::Str},       {"overlay_url", Shape::Str},   {"device", Shape::Str},
    {"available_kinds", Shape::Arr}, {"library_paths", Shape::Obj}, {"phone_urls", Shape::Arr},
    {"running_in", Shape::Str}};

// Of the texts here only update_available may be null; host_sync_error and notice must be text
// even when there is nothing to tell.
inline const Keys STATUS_KEYS = {{"version", Shape::Str},
                                 {"quit", Shape::Str},
                                 {"login_item", Shape::Obj},
                                 {"played_tonight", Shape::Int},
                                 {"took_suggestions", Shape::Int},
                                 {"library_kind", Shape::Str},
                                 {"tracks", Shape::Int},
                                 {"curated_crates", Shape::Int},
                                 {"full_trust", Shape::Int},
                                 {"live", Shape::Bool},
                                 {"current", Shape::ObjOrNull},
                                 {"remote", Shape::Bool},
                                 {"host", Shape::Bool},
                                 {"update_available", Shape::StrOrNull},
                                 {"update_url", Shape::Str},
                                 {"host_configured", Shape::Bool},
                                 {"host_sync_error", Shape::Str},
                                 {"machine_id", Shape::Str},
                                 {"engine_units", Shape::Arr},
                                 {"notice", Shape::Str}};

inline void expect_snapshot(const nlohmann::json& j, const std::string& where) {
    expect_shape(j, SNAPSHOT_KEYS, where);
    // A failure inside expect_shape does not return from here, so the key may be missing at this
    // point. It is looked for first, because the subscript would otherwise add it or, on a const
    // object, be undefined.
    if (j.contains("current") && j["current"].is_object())
        expect_shape(j["current"], TRACK_KEYS, where + " current");
    // An empty list passes, with no suggestion to check.
    if (j.contains("suggestions") && j["suggestions"].is_array())
        for (const auto& s : j["suggestions"]) {
            expect_shape(s, TRACK_KEYS, where + " suggestion");
            expect_shape(s, SUGGESTION_KEYS, where + " suggestion");
        }
}

}  // namespace tavelo::testing
