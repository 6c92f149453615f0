// The text the library command prints for a built Serato library: the summary, the crate
// categories, the crates the engine will trust and the play counts, ending with a line feed.
// The suggestion engine's section follows it (printed by the command).
#pragma once
#include <string>

#include "library/bridge_common.h"

namespace tavelo::serato {

std::string library_report(const library::BridgedLibrary& lib);

}  // namespace tavelo::serato
