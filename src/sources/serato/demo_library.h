// A generator of realistic synthetic Serato libraries: the built-in demo library, the input of
// the benchmarks and a fixture for tests.
//
// The output is a master.sqlite with Serato's tables (see serato_schema.h), invented artists and
// titles, keys in mixed notations, half-time tempo readings, copies of songs on a second drive,
// an unplugged drive, streaming and production spaces, crate folders (dated gigs, candidate
// sets, genre, pool and bulk crates) and a few months of closed history sessions. The drives'
// marker files are created in a folder beside the database so that two of the three drives
// count as attached. The same seed and track count give the same library.
#pragma once
#include <cstdint>
#include <filesystem>

namespace tavelo::serato {

struct DemoLibraryStats {
    std::int64_t assets = 0;  // asset rows written (equals the requested track count)
    std::int64_t sessions = 0;
    std::int64_t entries = 0;
    std::int64_t crates = 0;
};

inline constexpr int DEMO_DEFAULT_TRACKS = 3000;

// Writes the database to `out` through a temporary sibling and a rename. Refuses (throws
// std::runtime_error) when `out` already exists, so it never replaces anyone's real library.
DemoLibraryStats write_demo_library(const std::filesystem::path& out,
                                    std::int64_t tracks = DEMO_DEFAULT_TRACKS,
                                    std::uint64_t seed = 1);

}  // namespace tavelo::serato
