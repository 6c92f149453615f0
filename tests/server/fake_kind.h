// A library kind of the tests' own: a small library built in memory, found everywhere, with no
// files, no history and no deck watcher.
#pragma once
#include <functional>
#include <string>

#include "library/kind.h"

namespace tavelo::testing {

inline constexpr int FAKE_KIND_TRACKS = 12;

struct FakeKindHooks {
    // Runs inside the build before the library is made (a gate to wait on, a failure to throw).
    std::function<void()> during_build;
    // Runs when the last library this kind built is destroyed.
    std::function<void()> library_gone;
};

library::KindDescriptor fake_kind(const std::string& name, const std::string& display_name,
                                  FakeKindHooks hooks = {});

}  // namespace tavelo::testing
