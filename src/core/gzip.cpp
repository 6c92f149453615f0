#include "core/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tavelo::core {
namespace {

constexpr std::size_t CHUNK = GZIP_CHUNK_BYTES;
constexpr std::size_t WINDOW = 32 * 1024;

// zlib's own default, as gzip(1) uses it. The largest (9) makes level 9 about an eighth slower on
// our JSON for files a seventh of a percent smaller.
constexpr int MEMORY_LEVEL = 8;

// One chunk as raw deflate data: byte-aligned and not final (ending in an empty stored block),
// or final for the last chunk. `window` is the text just before it (at most WINDOW bytes).
std::string _deflate_chunk(std::string_view window, std::string_view chunk, int level, bool last) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, MEMORY_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("gzip: could not start compression");
    if (!window.empty())
        deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(window.data()),
                             static_cast<uInt>(window.size()));
    std::string out(deflateBound(&z, chunk.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    z.avail_in = static_cast<uInt>(chunk.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (last ? rc != Z_STREAM_END : rc != Z_OK)
        throw std::runtime_error("gzip: compression failed");
    return out;
}

std::uint32_t _crc(std::string_view chunk) {
    return static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size())));
}

void _le32(std::string& out, unsigned long v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

unsigned _threads(unsigned asked, std::size_t chunks) {
    if (asked == 0) asked = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    return static_cast<unsigned>(std::min<std::size_t>(asked, chunks));
}

using Crcs = std::vector<std::pair<std::uint32_t, std::size_t>>;

// Header: magic, deflate, no flags, no time, "maximum compression" at level 9, Unix.
std::string _header(int level) {
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8);
    out += static_cast<char>(level >= 9 ? 2 : level <= 1 ? 4 : 0);
    out += '\x03';
    return out;
}

// Trailer: the CRC of the whole, from the chunks' own, and its length.
std::string _trailer(const Crcs& crcs, std::uint64_t size) {
    uLong crc = crc32(0L, Z_NULL, 0);
    for (const auto& [c, n] : crcs) crc = crc32_combine(crc, c, static_cast<z_off_t>(n));
    std::string out;
    _le32(out, crc);
    _le32(out, static_cast<unsigned long>(size & 0xFFFFFFFFu));
    return out;
}

// The member: header, the chunks' deflate data in order, the trailer.
std::string _member(const std::vector<std::string>& parts, const Crcs& crcs, int level,
                    std::uint64_t size) {
    std::string out = _header(level);
    std::size_t total = 0;
    for (const auto& p : parts) total += p.size();
    out.reserve(out.size() + total + 8);
    for (const auto& p : parts) out += p;
    out += _trailer(crcs, size);
    return out;
}

}  // namespace

std::string gzip(std::string_view data, int level, unsigned threads) {
    const std::size_t n = std::max<std::size_t>(1, (data.size() + CHUNK - 1) / CHUNK);
    threads = _threads(threads, n);

    std::vector<std::string> parts(n);
    std::vector<std::pair<std::uint32_t, std::size_t>> crcs(n);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        for (std::size_t i; (i = next++) < n;) {
            const std::size_t begin = i * CHUNK, end = std::min(data.size(), begin + CHUNK);
            const std::size_t from = begin > WINDOW ? begin - WINDOW : 0;
            const std::string_view chunk = data.substr(begin, end - begin);
            try {
                parts[i] =
                    _deflate_chunk(data.substr(from, begin - from), chunk, level, i + 1 == n);
            } catch (...) {
                failed = true;
            }
            crcs[i] = {_crc(chunk), chunk.size()};
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    if (failed) throw std::runtime_error("gzip: compression failed");
    return _member(parts, crcs, level, data.size());
}

GzipWriter::GzipWriter(int level, unsigned threads, Sink sink)
    : _level(level), _sink(std::move(sink)) {
    // Workers start with the first chunk that is cut; a text of one chunk needs none.
    _current.reserve(CHUNK);
    const unsigned n = _threads(threads, ~std::size_t{0});
    _most_held = std::size_t{4} * n;
    _workers.reserve(n);
    for (unsigned i = 0; i < n; ++i) _workers.emplace_back([this] { _work(); });
}

GzipWriter::~GzipWriter() {
    {
        std::lock_guard<std::mutex> hold(_lock);
        _closing = true;
        _jobs.clear();
    }
    _wake.notify_all();
    for (auto& t : _workers)
        if (t.joinable()) t.join();
}

void GzipWriter::write(std::string_view data) {
    _total += data.size();
    while (!data.empty()) {
        // A full chunk is cut only once text follows it: the last chunk is deflated as final.
        if (_current.size() == CHUNK) {
            _submit();
            _hand_ready(_most_held);
        }
        const std::size_t take = std::min(CHUNK - _current.size(), data.size());
        _current.append(data.data(), take);
        data.remove_prefix(take);
    }
}

void GzipWriter::_submit() {
    Job job{_next_index++, std::move(_window), std::move(_current)};
    // A chunk is cut whole (CHUNK bytes, more than WINDOW): the next one's window is its end.
    _window.assign(job.chunk, job.chunk.size() - WINDOW, WINDOW);
    _current = std::string();
    _current.reserve(CHUNK);
    {
        std::lock_guard<std::mutex> hold(_lock);
        _parts.resize(_next_index);
        _ready.resize(_next_index);
        _crcs.resize(_next_index);
        _jobs.push_back(std::move(job));
    }
    _wake.notify_one();
}

void GzipWriter::_work() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> hold(_lock);
            _wake.wait(hold, [this] { return _closing || !_jobs.empty(); });
            if (_jobs.empty()) return;
            job = std::move(_jobs.front());
            _jobs.pop_front();
        }
        std::string part;
        bool ok = true;
        try {
            part = _deflate_chunk(job.window, job.chunk, _level, false);
        } catch (...) {
            ok = false;
        }
        const auto crc = std::make_pair(_crc(job.chunk), job.chunk.size());
        {
            std::lock_guard<std::mutex> hold(_lock);
            _failed = _failed || !ok;
            _parts[job.index] = std::move(part);
            _ready[job.index] = 1;
            _crcs[job.index] = crc;
        }
        _finished.notify_one();
    }
}

void GzipWriter::_emit(std::string_view bytes) {
    if (!_header_out) {
        _header_out = true;
        _emit(_header(_level));
    }
    _out_size += bytes.size();
    if (_sink)
        _sink(bytes);
    else
        _out.append(bytes);
}

// The finished parts that follow the ones handed on, in order; taken out under the lock and
// handed on outside it. While more than `most_held` cut chunks are not handed on, waits for the
// oldest, so a writer faster than the compression holds a bounded text.
void GzipWriter::_hand_ready(std::size_t most_held) {
    for (;;) {
        std::string part;
        {
            std::unique_lock<std::mutex> hold(_lock);
            _finished.wait(hold, [&] {
                return _failed || (_handed < _ready.size() && _ready[_handed]) ||
                       _ready.size() - _handed <= most_held;
            });
            if (_handed >= _ready.size() || !_ready[_handed] || _failed) return;
            part = std::move(_parts[_handed]);
            _parts[_handed] = std::string();
            ++_handed;
        }
        _emit(part);
    }
}

std::string GzipWriter::finish() {
    // The last chunk is deflated here, as final, while the workers finish theirs.
    const std::size_t index = _next_index++;
    std::string last;
    bool ok = true;
    try {
        last = _deflate_chunk(_window, _current, _level, true);
    } catch (...) {
        ok = false;
    }
    const auto crc = std::make_pair(_crc(_current), _current.size());
    {
        std::lock_guard<std::mutex> hold(_lock);
        _closing = true;
    }
    _wake.notify_all();
    for (auto& t : _workers) t.join();
    _workers.clear();
    if (_failed || !ok) throw std::runtime_error("gzip: compression failed");
    _parts.resize(index + 1);
    _ready.resize(index + 1);
    _crcs.resize(index + 1);
    _parts[index] = std::move(last);
    _ready[index] = 1;
    _crcs[index] = crc;
    _hand_ready(~std::size_t{0});
    _emit(_trailer(_crcs, _total));
    return std::move(_out);
}

}  // namespace tavelo::core
