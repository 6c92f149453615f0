// Serato DJ 4 may keep one library database per location instead of the assets in
// master.sqlite: master.sqlite then holds the history and a `connection` table (location_id,
// database_uri) naming `root.sqlite` beside it for the computer's own library and
// `<drive>/_Serato_/Library/location.sqlite` on each external drive. Each of those holds its own
// asset, space, space_asset, container and container_asset tables (container_asset may name
// its asset through space_asset: `space_asset_id`).
//
// When master.sqlite has no assets of its own, the reader reads through one in-memory
// connection with every location database that exists attached read-only, and views named
// like Serato's tables that join them. Ids from location databases are offset per database
// (LOCATION_ID_STRIDE) so that they stay unique; history still comes from master.sqlite.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/sqlite.h"

namespace tavelo::serato {

inline constexpr std::int64_t LOCATION_ID_STRIDE = 1'000'000'000;

struct LocationDatabase {
    std::int64_t location_id = 0;
    std::string uri;   // as master.sqlite names it
    std::string path;  // resolved on this computer
    bool attached = false;
};

// The location databases `master` names, in location order; empty when it names none.
std::vector<LocationDatabase> location_databases(core::Db& master, const std::string& master_path);

// Whether `master` lacks an asset table or has no asset rows.
bool holds_no_assets(core::Db& master);

// An in-memory connection reading `master_uri` and the attached databases of `sources` as one
// Serato library (see above). Throws SeratoError, naming the file, when a location database
// cannot be read or lacks a column the reader needs; core::SqliteError for master.sqlite.
core::Db open_location_library(const std::string& master_uri,
                               const std::vector<LocationDatabase>& sources, bool immutable);

// "reading assets from root.sqlite, /media/usb/_Serato_/Library/location.sqlite; not attached:
// location 3 (/media/old/_Serato_/Library/location.sqlite)"
std::string describe_locations(const std::vector<LocationDatabase>& sources);

}  // namespace tavelo::serato
