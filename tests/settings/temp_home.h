// A throw-away home folder for one test, removed afterwards, with settings that point at it.
#pragma once
#include <filesystem>

#include "fixtures/temp_dir.h"
#include "server/settings.h"

namespace tavelo::server::test {

class TempHome {
    fixtures::TempDir _dir;  // first: the settings below point into it

  public:
    TempHome() { settings.HOME = _dir.path(); }
    const std::filesystem::path& path() const { return _dir.path(); }
    std::filesystem::path data() const { return _dir.path() / ".tavelo"; }

    Settings settings;
};

}  // namespace tavelo::server::test
