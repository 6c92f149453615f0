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
    constexpr std::size_t C = GZIP_CHUNK_BYTES;
    while (text.size() < 3 * C + 12345)
        text += "{\"ar\":\"Artist " + std::to_string(rng() % 500) +
                "\",\"b\":" + std::to_string(rng() % 60 + 90) + "},";
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, C, C + 1, text.size()}) {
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
// same bytes as when compressed whole, returned at the end or handed on as they come.
TEST(Gzip, AWriterGivesTheSameBytesAsTheWholeText) {
    std::mt19937 rng(11);
    constexpr std::size_t C = GZIP_CHUNK_BYTES;
    std::string text;
    while (text.size() < 20 * C + 12345)
        text += "{\"ti\":\"Title " + std::to_string(rng() % 900) + "\"},";
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, C, C + 1, 2 * C, text.size()}) {
        // The cutting is the same at every level; the fastest keeps the test short.
        const std::string in = text.substr(0, size), whole = gzip(in, 1);
        for (std::size_t most : {std::size_t{1000}, C + C / 3, 3 * C}) {
            for (bool streamed : {false, true}) {
                std::string handed;
                std::size_t calls = 0;
                GzipWriter w(1, 3,
                             streamed ? GzipWriter::Sink([&](std::string_view b) {
                                 handed.append(b);
                                 ++calls;
                             })
                                      : GzipWriter::Sink());
                for (std::size_t at = 0; at < in.size();) {
                    const std::size_t n = std::min<std::size_t>(in.size() - at, 1 + rng() % most);
                    w.write(std::string_view(in).substr(at, n));
                    at += n;
                }
                const std::size_t before_finish = calls;
                const std::string rest = w.finish();
                const std::string got = streamed ? handed : rest;
                EXPECT_TRUE(got == whole)
                    << size << " bytes in pieces up to " << most << (streamed ? ", handed on" : "");
                EXPECT_EQ(w.size(), whole.size());
                if (streamed) {
                    EXPECT_TRUE(rest.empty());
                    // A long text is handed on while it is written, not all at the end: the
                    // writer waits once it is a few chunks per worker ahead.
                    if (size == text.size()) {
                        EXPECT_GT(before_finish, 0u) << most;
                    }
                }
            }
        }
    }
    GzipWriter abandoned(1, 2);  // destroyed unfinished, with chunks still queued
    abandoned.write(text);
}

}  // namespace
}  // namespace tavelo::core
