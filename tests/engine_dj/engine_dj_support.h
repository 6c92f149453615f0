// Shared by the Engine DJ tests: the real schema dumps, and a home folder of our own so that the
// reader never finds a library of the machine it runs on.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/engine_dj_fixture.h"
#include "fixtures/temp_dir.h"

namespace tavelo::engine_dj::testing {

// The Engine DJ desktop versions whose m.db schema we hold ("2.0.0", "4.0.0").
const std::vector<std::string>& schema_versions();
// The schema dump of that version, read from the shared test data.
std::string schema_sql(const std::string& version);

// HOME points into a fresh folder while the object lives.
class TempHome {
  public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    const std::filesystem::path& path() const { return _dir.path(); }
    std::filesystem::path operator/(const std::string& name) const { return _dir / name; }

  private:
    fixtures::TempDir _dir;
    std::optional<std::string> _saved;
};

}  // namespace tavelo::engine_dj::testing
