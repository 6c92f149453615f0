// The rekordbox fuzz targets' seeds and every input that ever made one fail (fuzz/regressions)
// run through the same readers here, so the sanitizer builds check them on every test run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "core/bytes.h"
#include "sources/rekordbox/sqlcipher_page.h"
#include "sources/rekordbox/wal_frames.h"

namespace tavelo::rekordbox {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Calls `run` with every input of the target's corpus and regressions; returns how many.
int _replay(const std::string& target, const std::function<void(const Bytes&)>& run) {
    int files = 0;
    for (const std::string dir : {"fuzz/corpus/", "fuzz/regressions/"}) {
        const auto folder = std::filesystem::path(TAVELO_SOURCE_DIR) / (dir + target);
        if (!std::filesystem::exists(folder)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            std::ifstream in(entry.path(), std::ios::binary);
            const Bytes input((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
            SCOPED_TRACE(entry.path().string());
            ++files;
            run(input);
        }
    }
    return files;
}

TEST(FuzzInputs, LogFramesReplay) {
    int with_pages = 0;
    const int files = _replay("rekordbox_wal", [&](const Bytes& wal) {
        for (std::size_t page_size : {std::size_t{4096}, std::size_t{512}}) {
            const WalCommits c = committed_frames(wal, page_size);
            std::uint32_t last = 0;
            for (const auto& p : c.pages) {
                EXPECT_GT(p.page_no, last);
                EXPECT_LE(p.page_no, c.db_pages);
                EXPECT_LE(p.offset + page_size, wal.size());
                last = p.page_no;
            }
            if (!c.pages.empty()) ++with_pages;
        }
    });
    EXPECT_GT(files, 0);
    EXPECT_GT(with_pages, 0);  // the seeds hold a real log, whose commits are found
}

TEST(FuzzInputs, PagesReplay) {
    const PageKeys keys("fuzz passphrase", Salt{});
    PageDecoder decoder(keys);
    const int files = _replay("rekordbox_page", [&](const Bytes& input) {
        core::ByteReader in(input);
        const auto page_no = in.u32_le();
        if (!page_no || !in.u8()) return;
        const core::ByteSpan page =
            input.size() > 5 ? core::ByteSpan(input).subspan(5) : core::ByteSpan{};
        Bytes out(PAGE_SIZE);
        const bool verified = decoder.verify(page, *page_no);
        EXPECT_EQ(decoder.decode(page, *page_no, out), verified);
        EXPECT_TRUE(page.size() == PAGE_SIZE || !verified);
    });
    EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace tavelo::rekordbox
