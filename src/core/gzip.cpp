#include "core/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tavelo::core {
namespace {

constexpr std::size_t CHUNK = 1 << 20;
constexpr std::size_t WINDOW = 32 * 1024;

// One chunk as raw deflate data: byte-aligned and not final (ending in an empty stored block),
// or final for the last chunk.
std::string _deflate_chunk(std::string_view data, std::size_t begin, std::size_t end, int level,
                           bool last) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("gzip: could not start compression");
    if (begin > 0) {
        const std::size_t from = begin > WINDOW ? begin - WINDOW : 0;
        deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(data.data() + from),
                             static_cast<uInt>(begin - from));
    }
    std::string out(deflateBound(&z, end - begin) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + begin));
    z.avail_in = static_cast<uInt>(end - begin);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (last ? rc != Z_STREAM_END : rc != Z_OK)
        throw std::runtime_error("gzip: compression failed");
    return out;
}

void _le32(std::string& out, unsigned long v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::string gzip(std::string_view data, int level, unsigned threads) {
    const std::size_t n = std::max<std::size_t>(1, (data.size() + CHUNK - 1) / CHUNK);
    if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, n));

    std::vector<std::string> parts(n);
    std::vector<uLong> crcs(n);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        for (std::size_t i; (i = next++) < n;) {
            const std::size_t begin = i * CHUNK, end = std::min(data.size(), begin + CHUNK);
            try {
                parts[i] = _deflate_chunk(data, begin, end, level, i + 1 == n);
            } catch (...) {
                failed = true;
            }
            crcs[i] = crc32(0L, reinterpret_cast<const Bytef*>(data.data() + begin),
                            static_cast<uInt>(end - begin));
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    if (failed) throw std::runtime_error("gzip: compression failed");

    // Header: magic, deflate, no flags, no time, "maximum compression" at level 9, Unix.
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8);
    out += static_cast<char>(level >= 9 ? 2 : level <= 1 ? 4 : 0);
    out += '\x03';
    uLong crc = crc32(0L, Z_NULL, 0);
    std::size_t total = 0;
    for (std::size_t i = 0; i < n; ++i) total += parts[i].size();
    out.reserve(out.size() + total + 8);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t len = std::min(data.size(), (i + 1) * CHUNK) - i * CHUNK;
        out += parts[i];
        crc = crc32_combine(crc, crcs[i], static_cast<z_off_t>(len));
    }
    _le32(out, crc);
    _le32(out, static_cast<unsigned long>(data.size() & 0xFFFFFFFFu));
    return out;
}

}  // namespace tavelo::core
