// Every seed of the StageLinQ fuzzers and every input that ever made one fail
// (fuzz/regressions/) runs through the same checks as in the fuzzers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "stagelinq_harness.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

template <class Check>
std::size_t replay(const std::string& target, Check check) {
    const fs::path source = TAVELO_SOURCE_DIR;
    std::size_t n = 0;
    for (const auto& folder :
         {source / "fuzz/corpus" / target, source / "fuzz/regressions" / target}) {
        if (!fs::is_directory(folder)) continue;
        for (const auto& e : fs::directory_iterator(folder)) {
            const auto bytes = slurp(e.path());
            EXPECT_TRUE(check(bytes)) << e.path();
            ++n;
        }
    }
    return n;
}

}  // namespace

TEST(StagelinqFuzzReplay, SeedsAndRegressions) {
    EXPECT_GT(replay("stagelinq_message", tavelo::stagelinq::fuzz::check_message), 0u);
    EXPECT_GT(replay("stagelinq_stream", tavelo::stagelinq::fuzz::check_stream), 0u);
}
