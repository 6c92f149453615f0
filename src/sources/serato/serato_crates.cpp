// Serato's crates: containers and their entries.
//
// Two layouts of container_asset exist in the wild: newer databases name the container directly
// (container_id); older ones go through location_container (location_container_id -> id, then
// its container_id). list_order, parent_id, type and space_id are optional columns. A container
// of type 0 is a top-level holder whose name never appears in crate paths.
#include <algorithm>
#include <map>
#include <string_view>

#include "library/normalize.h"
#include "sources/serato/serato_adapter.h"

namespace tavelo::serato {
namespace {

constexpr int MAX_PATH_NAMES = 9;
// A crate name longer than this is cut (on a character boundary) and ends in "…": every crate's
// full name holds its parents' names and every track holds its crates' full names, so one huge
// name would be copied hundreds of times.
constexpr std::size_t MAX_CRATE_NAME_BYTES = 4096;
constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";

struct Container {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::int64_t> parent_id;
    std::optional<std::int64_t> type;
    std::optional<std::int64_t> space_id;
};

std::string _cut(std::string name) {
    if (name.size() <= MAX_CRATE_NAME_BYTES) return name;
    std::size_t end = MAX_CRATE_NAME_BYTES;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    name.resize(end);
    name += ELLIPSIS;
    return name;
}

bool _has(const std::vector<std::string>& cols, const char* name) {
    return std::find(cols.begin(), cols.end(), name) != cols.end();
}

// Entry query for whichever layout the database has; empty when it has neither.
std::string _entry_sql(core::Db& db) {
    auto cols = db.table_columns("container_asset");
    std::string order = _has(cols, "list_order") ? "ca.list_order" : "ca.id";
    if (!_has(cols, "list_order") && !_has(cols, "id")) order = "ca.rowid";
    if (_has(cols, "container_id") && _has(cols, "asset_id"))
        return "SELECT ca.container_id, ca.asset_id FROM container_asset ca "
               "JOIN container c ON c.id = ca.container_id ORDER BY ca.container_id, " +
               order;
    if (_has(cols, "location_container_id") && _has(cols, "asset_id"))
        return "SELECT lc.container_id, ca.asset_id FROM container_asset ca "
               "JOIN location_container lc ON lc.id = ca.location_container_id "
               "JOIN container c ON c.id = lc.container_id ORDER BY lc.container_id, " +
               order;
    return {};
}

std::map<std::int64_t, Container> _containers(core::Db& db) {
    auto cols = db.table_columns("container");
    std::string sql = "SELECT id, name";
    for (const char* c : {"parent_id", "type", "space_id"})
        sql += _has(cols, c) ? std::string(", ") + c : std::string(", NULL AS ") + c;
    sql += " FROM container";
    std::map<std::int64_t, Container> out;
    auto st = db.prepare(sql);
    while (st.step()) {
        Container c{st.get_int(0), _cut(library::clean_crate_name(st.opt_text(1))), st.opt_int(2),
                    st.opt_int(3), st.opt_int(4)};
        out[c.id] = std::move(c);
    }
    return out;
}

// Ids of the spaces named "Serato Library"; absent means no filter applies.
std::optional<std::vector<std::int64_t>> _own_spaces(core::Db& db) {
    try {
        std::vector<std::int64_t> ids;
        auto st = db.prepare("SELECT id FROM space WHERE name = ?");
        st.bind(1, OWN_SPACE_NAME);
        while (st.step()) ids.push_back(st.get_int(0));
        if (ids.empty()) return std::nullopt;
        return ids;
    } catch (const core::SqliteError&) {
        return std::nullopt;
    }
}

std::string _full_name(const Container& c, const std::map<std::int64_t, Container>& all) {
    std::vector<const std::string*> names{&c.name};
    const Container* cur = &c;
    while (static_cast<int>(names.size()) < MAX_PATH_NAMES && cur->parent_id) {
        auto it = all.find(*cur->parent_id);
        if (it == all.end() || it->second.type == 0) break;
        cur = &it->second;
        names.push_back(&cur->name);
    }
    std::string out;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!out.empty()) out += " > ";
        out += **it;
    }
    return out;
}

}  // namespace

std::vector<Crate> SeratoLibrary::crates() {
    std::string sql = _entry_sql(_db);
    if (sql.empty()) return {};
    auto containers = _containers(_db);
    auto own = _own_spaces(_db);
    auto space_ok = [&](const Container& c) {
        if (!own) return true;
        if (!c.space_id) return true;
        return std::find(own->begin(), own->end(), *c.space_id) != own->end();
    };

    std::map<std::int64_t, std::vector<library::TrackKey>> entries;
    auto st = _db.prepare(sql);
    while (st.step()) {
        auto it = containers.find(st.get_int(0));
        if (it == containers.end() || !space_ok(it->second)) continue;
        entries[it->first].push_back(st.get_int(1));
    }

    std::vector<Crate> out;
    out.reserve(entries.size());
    for (auto& [id, assets] : entries) {
        const Container& c = containers.at(id);
        Crate crate;
        crate.name = c.name;
        crate.full_name = _full_name(c, containers);
        crate.kind = "crate";
        crate.track_ids = std::move(assets);
        crate.id = c.id;
        crate.parent_id = c.parent_id;
        out.push_back(std::move(crate));
    }
    return out;
}

}  // namespace tavelo::serato
