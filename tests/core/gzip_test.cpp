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

// Written piece by piece, in pieces that fall anywhere against the chunks, the text gives the
// same bytes as when compressed whole.
TEST(Gzip, AWriterGivesTheSameBytesAsTheWholeText) {
    std::mt19937 rng(11);
    std::string text;
    while (text.size() < 2 * (1 << 20) + 12345)
        text += "{\"ti\":\"Title " + std::to_string(rng() % 900) + "\"},";
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1 << 20},
                             std::size_t{(1 << 20) + 1}, std::size_t{2 << 20}, text.size()}) {
        // The cutting is the same at every level; the fastest keeps the test short.
        const std::string in = text.substr(0, size), whole = gzip(in, 1);
        for (std::size_t most : {std::size_t{1000}, std::size_t{300000}, std::size_t{3 << 20}}) {
            GzipWriter w(1, 3);
            for (std::size_t at = 0; at < in.size();) {
                const std::size_t n = std::min<std::size_t>(in.size() - at, 1 + rng() % most);
                w.write(std::string_view(in).substr(at, n));
                at += n;
            }
            EXPECT_TRUE(w.finish() == whole) << size << " bytes in pieces up to " << most;
        }
    }
    GzipWriter abandoned(1, 2);  // destroyed unfinished, with chunks still queued
    abandoned.write(text);
}

}  // namespace
}  // namespace tavelo::core
