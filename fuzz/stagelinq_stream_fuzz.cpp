// libFuzzer target: StageLinQ TCP bytes through the stream parser, cut into pieces of every size.
#include "stagelinq_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!tavelo::stagelinq::fuzz::check_stream({data, size})) __builtin_trap();
    return 0;
}
