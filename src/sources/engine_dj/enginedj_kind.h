// The descriptor of the `engine` library kind (registered in src/sources/kind_list.inc).
#pragma once
#include "library/kind.h"

namespace tavelo::sources {

const library::KindDescriptor& engine_dj_kind();

}  // namespace tavelo::sources
