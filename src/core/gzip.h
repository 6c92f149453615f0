// gzip compression of large texts (uploads, export files), spread over threads: the input is
// cut into chunks that are deflated in parallel, each primed with the 32 KiB before it, and
// joined into one gzip member, so any gzip reader gets back the same bytes. Any thread may call
// it. Throws std::runtime_error when zlib fails.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavelo::core {

// The size of the chunks compressed apart. Small enough that the last one, which nothing runs
// beside, is soon done; large enough that cutting costs little of the ratio.
constexpr std::size_t GZIP_CHUNK_BYTES = 128 * 1024;

// `level` 0-9; `threads` 0: as many as the machine has (at most 8).
std::string gzip(std::string_view data, int level = 9, unsigned threads = 0);

// The same bytes as gzip() of everything written, for a text made piece by piece: each chunk is
// deflated on a worker as soon as the text after it begins, while the writer goes on; a writer
// more than a few chunks per worker ahead of the compression waits, so only those are held. write()
// and finish() belong to one thread; the object is used once. Destroyed unfinished, it stops its
// workers and drops what it holds.
//
// With a sink, the gzip bytes are handed to it in order as soon as they are ready, on the
// writing thread (from write() and finish()), so that only the chunks not yet handed on are held;
// finish() then hands it the rest and returns an empty string.
class GzipWriter {
  public:
    using Sink = std::function<void(std::string_view)>;
    explicit GzipWriter(int level = 9, unsigned threads = 0, Sink sink = {});
    ~GzipWriter();
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    void write(std::string_view data);
    // The whole gzip file (without a sink). Throws std::runtime_error when zlib failed on any
    // chunk.
    std::string finish();
    // The gzip bytes made so far (handed to the sink or returned by finish()).
    std::uint64_t size() const { return _out_size; }

  private:
    struct Job {
        std::size_t index;
        std::string window;  // the text just before the chunk, at most 32 KiB
        std::string chunk;
    };
    void _submit();
    void _work();
    void _emit(std::string_view bytes);
    void _hand_ready(std::size_t most_held);

    int _level;
    Sink _sink;
    std::string _out;  // what finish() returns, without a sink
    std::uint64_t _out_size = 0;
    bool _header_out = false;
    std::size_t _handed = 0;  // parts handed on so far
    std::size_t _most_held = 0;
    std::string _window, _current;
    std::uint64_t _total = 0;
    std::size_t _next_index = 0;
    // Guards the fields below it, which the workers share; taken for short steps only.
    std::mutex _lock;
    std::condition_variable _wake;      // a job was queued, or closing
    std::condition_variable _finished;  // a job was done
    std::deque<Job> _jobs;
    bool _closing = false;
    bool _failed = false;
    std::vector<std::string> _parts;
    std::vector<char> _ready;
    std::vector<std::pair<std::uint32_t, std::size_t>> _crcs;  // crc32, length
    std::vector<std::thread> _workers;
};

}  // namespace tavelo::core
