// Parallel gzip: one member that any gzip reader turns back into the same bytes.
#include "core/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

namespace tavelo::core {
namespace {

std::string gunzip(const std::string& gz, bool* one_member) {
    z_stream z{};
    inflateInit2(&z, 15 + 16);
    std::string out(1 << 16, '\0'), all;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&z, Z_NO_FLUSH);
        all.append(out.data(), out.size() - z.avail_out);
    }
    *one_member = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return all;
}

TEST(Gzip, RoundTripsWholeInputsOfEverySize) {
    std::mt19937 rng(7);
    std::string text;
    while (text.size() < 3 * (1 << 20) + 12345)
        text += "{\"ar\":\"Artist " + std::to_string(rng() % 500) +
                "\",\"b\":" + std::to_string(rng() % 60 + 90) + "},";
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1 << 20},
                             std::size_t{(1 << 20) + 1}, text.size()}) {
        for (unsigned threads : {1u, 4u}) {
            const std::string in = text.substr(0, size);
            bool one = false;
            const std::string gz = gzip(in, 9, threads);
            EXPECT_EQ(gunzip(gz, &one), in) << size << " bytes, " << threads << " threads";
            EXPECT_TRUE(one) << size;
            if (size > 100000) {
                EXPECT_LT(gz.size(), in.size() / 3);
            }
        }
    }
}

}  // namespace
}  // namespace tavelo::core
