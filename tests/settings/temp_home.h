// A throw-away home folder for one test, removed afterwards.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

#include "server/settings.h"

namespace tavelo::server::test {

class TempHome {
public:
    TempHome() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tavelo-home-XXXXXX").string();
        _path = ::mkdtemp(tmpl.data());
        settings.HOME = _path;
    }
    ~TempHome() {
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    const std::filesystem::path& path() const { return _path; }
    std::filesystem::path data() const { return _path / ".tavelo"; }

    Settings settings;

private:
    std::filesystem::path _path;
};

}  // namespace tavelo::server::test
