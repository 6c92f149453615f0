/*
 * Builds, as one string, the SQL that creates an empty library: a fixed block for assets, spaces,
 * locations and history, then the container tables, pieced together from the options. Only the
 * container part varies, because that is where the supported layouts differ. Nothing is run here;
 * the caller executes the text. The statements have no IF NOT EXISTS, so they need a database that
 * does not hold these tables yet.
 */
#include "sources/serato/serato_schema.h"

namespace tavelo::serato {

std::string serato_schema_sql(const SchemaOptions& o) {
    std::string sql = R"sql(
CREATE TABLE asset (
  id INTEGER PRIMARY KEY,
  location_id INTEGER,
  portable_id TEXT,
  file_name TEXT NOT NULL DEFAULT '',
  file_size INTEGER,
  file_time_modified INTEGER,
  type TEXT NOT NULL DEFAULT 'audio',
  is_missing INTEGER NOT NULL DEFAULT 0,
  is_corrupt INTEGER NOT NULL DEFAULT 0,
  artist TEXT,
  name TEXT,
  album TEXT,
  album_artist TEXT,
  genre TEXT,
  label TEXT,
  composer TEXT,
  comment TEXT,
  year TEXT,
  key TEXT,
  bpm REAL,
  length_sec INTEGER,
  length_ms INTEGER,
  bitrate INTEGER,
  sample_rate INTEGER,
  rating INTEGER NOT NULL DEFAULT 0,
  dj_play_count INTEGER DEFAULT 0,
  time_added INTEGER,
  time_last_played INTEGER
);
CREATE INDEX asset_location ON asset(location_id);
CREATE TABLE space (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  list_order INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE space_asset (
  id INTEGER PRIMARY KEY,
  space_id INTEGER NOT NULL,
  asset_id INTEGER NOT NULL
);
CREATE INDEX space_asset_asset ON space_asset(asset_id);
CREATE TABLE location (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  uuid TEXT NOT NULL DEFAULT ''
);
CREATE TABLE location_connections (
  id INTEGER PRIMARY KEY,
  location_id INTEGER NOT NULL,
  database_uri TEXT NOT NULL DEFAULT '',
  show_when_disconnected INTEGER NOT NULL DEFAULT 0,
  time_last_connected INTEGER
);
CREATE TABLE history_session (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  start_time INTEGER,
  end_time INTEGER DEFAULT -1,
  device TEXT NOT NULL DEFAULT '',
  app_name TEXT NOT NULL DEFAULT ''
);
CREATE TABLE history_entry (
  id INTEGER PRIMARY KEY,
  session_id INTEGER,
  asset_id INTEGER,
  location_id INTEGER,
  portable_id TEXT NOT NULL DEFAULT '',
  file_name TEXT NOT NULL DEFAULT '',
  file_size INTEGER,
  artist TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  album TEXT NOT NULL DEFAULT '',
  genre TEXT NOT NULL DEFAULT '',
  key TEXT NOT NULL DEFAULT '',
  bpm REAL,
  length_sec INTEGER,
  length_ms INTEGER,
  deck TEXT NOT NULL DEFAULT '',
  device TEXT NOT NULL DEFAULT '',
  start_time INTEGER,
  end_time INTEGER DEFAULT -1,
  played INTEGER NOT NULL DEFAULT 0,
  dj_play_count INTEGER,
  app_name TEXT NOT NULL DEFAULT '',
  app_version TEXT NOT NULL DEFAULT ''
);
CREATE INDEX history_entry_session ON history_entry(session_id);
)sql";
    // The fixed text ends in a comma and list_order always follows, so the tree columns can be
    // left out without breaking the statement.
    sql += "CREATE TABLE container (\n  id INTEGER PRIMARY KEY,\n  name TEXT,\n";
    if (o.container_tree_columns)
        sql += "  parent_id INTEGER,\n  type INTEGER DEFAULT 1,\n  space_id INTEGER,\n";
    sql +=
        "  list_order INTEGER NOT NULL DEFAULT 0,\n  is_expanded INTEGER NOT NULL DEFAULT 0\n);\n";

    sql += "CREATE TABLE container_asset (\n  id INTEGER PRIMARY KEY,\n";
    // The column changes its meaning as well as its name: in the legacy layout it holds a
    // location_container id, and the container is reached through that row's container_id.
    sql += o.legacy_container_layout ? "  location_container_id INTEGER NOT NULL,\n"
                                     : "  container_id INTEGER NOT NULL,\n";
    sql += "  asset_id INTEGER NOT NULL";
    // Here the optional column brings its own leading comma, since asset_id ends without one. With
    // the default options the columns are id, container_id, asset_id, list_order, time_added.
    if (o.container_asset_list_order) sql += ",\n  list_order INTEGER NOT NULL DEFAULT 0";
    sql += ",\n  time_added INTEGER\n);\n";
    // Created only together with the location_container_id column that refers to it. No foreign
    // keys are declared, so SQLite does not check that linked ids exist, and rows can be inserted
    // in any order.
    if (o.legacy_container_layout)
        sql +=
            "CREATE TABLE location_container (\n  id INTEGER PRIMARY KEY,\n"
            "  container_id INTEGER NOT NULL,\n  location_id INTEGER\n);\n";
    return sql;
}

}  // namespace tavelo::serato
