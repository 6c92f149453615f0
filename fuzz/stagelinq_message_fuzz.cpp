// libFuzzer target: one StageLinQ message through the discovery, main-connection and state map
// readers, and its value through the deck rules (fuzz/stagelinq_harness.h says what is checked).
#include "stagelinq_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!tavelo::stagelinq::fuzz::check_message({data, size})) __builtin_trap();
    return 0;
}
