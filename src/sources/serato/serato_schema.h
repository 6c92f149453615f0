// The tables of a Serato DJ 4.x master.sqlite, as the demo library generator and the test
// fixtures write them: the tables and columns the reader uses, plus some of the other columns a
// real database has. Serato's own triggers call functions that live inside Serato, so these are
// plain tables without them. Text columns of history_entry are NOT NULL DEFAULT '' and its
// end_time defaults to -1 (still loaded), as in real databases.
#pragma once
#include <string>

namespace tavelo::serato {

struct SchemaOptions {
    // Older databases link container_asset to location_container instead of container.
    bool legacy_container_layout = false;
    bool container_asset_list_order = true;
    // parent_id, type and space_id of container.
    bool container_tree_columns = true;
};

// CREATE TABLE / CREATE INDEX statements, ready for Db::exec.
std::string serato_schema_sql(const SchemaOptions& options = {});

}  // namespace tavelo::serato
