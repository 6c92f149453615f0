// A generated in-memory library with the awkward spread of a real one: keys in and out of the
// wheel (and missing), tempos with half/double-time readings, genres that share words, artists
// in several spellings, copies of one recording, missing files, hand-made and tool-made crates of
// every size, and a learned model and verdicts to go with them. Same seed, same library.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "learn/mining.h"
#include "library/bridge_common.h"

namespace tavelo::suggest::testing {

struct Generated {
    std::unique_ptr<library::BridgedLibrary> lib;
    std::vector<library::TrackPtr> streaming;    // the first three are in the library already
    std::map<std::string, std::string> ratings;  // track id text -> verdict
    learn::Risk risk;
    learn::SetCurve curve;
    std::vector<std::string> crate_names;  // full names of a few crates, for crate filters
};

Generated generate_library(int tracks, std::uint64_t seed);

}  // namespace tavelo::suggest::testing
