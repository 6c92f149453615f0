// The engine's part of the library command's output: "--- engine ---" with the engine's
// description and, for search words, the seed track and its suggestions with marks, scores and
// reasons. Deterministic for a seeded engine.
#pragma once
#include <string>
#include <vector>

#include "learn/store.h"
#include "library/bridge_common.h"
#include "suggest/engine.h"

namespace tavelo::suggest {

// The section's text, starting with an empty line and ending with a line feed. With words, the
// seed is the first local track whose "artist title", lower-cased, contains the words joined by
// single blanks and lower-cased; it gets one suggestion round of five.
std::string engine_report(Engine& engine, const library::BridgedLibrary& lib,
                          const std::vector<std::string>& words);

// Mines the library's own play history into `store` (risk and set curve), resolving history
// entries to local tracks by portable track id, then by match key.
learn::RefreshInfo refresh_from_library(learn::Store& store, const library::BridgedLibrary& lib);

}  // namespace tavelo::suggest
