// The learning tests' temporary folders.
#pragma once
#include "fixtures/temp_dir.h"

namespace tavelo::learn::testing {
using TempDir = fixtures::TempDir;
}  // namespace tavelo::learn::testing
