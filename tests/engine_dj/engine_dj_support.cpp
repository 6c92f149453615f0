#include "engine_dj_support.h"

#include <cstdlib>

namespace tavelo::engine_dj::testing {

const std::vector<std::string>& schema_versions() {
    static const std::vector<std::string> v = {"2.0.0", "4.0.0"};
    return v;
}

std::string schema_sql(const std::string& version) {
    return fixtures::read_text_file(std::filesystem::path(TAVELO_TESTDATA_DIR) / "engine" /
                                    ("desktop-" + version + ".m.db.sql"));
}

TempHome::TempHome() {
    if (const char* h = std::getenv("HOME")) _saved = h;
    ::setenv("HOME", _dir.path().c_str(), 1);
}

TempHome::~TempHome() {
    if (_saved)
        ::setenv("HOME", _saved->c_str(), 1);
    else
        ::unsetenv("HOME");
}

}  // namespace tavelo::engine_dj::testing
