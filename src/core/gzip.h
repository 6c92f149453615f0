// gzip compression of large texts (uploads, export files), spread over threads: the input is
// cut into chunks that are deflated in parallel, each primed with the 32 KiB before it, and
// joined into one gzip member, so any gzip reader gets back the same bytes. Any thread may call
// it. Throws std::runtime_error when zlib fails.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavelo::core {

// `level` 0-9; `threads` 0: as many as the machine has (at most 8).
std::string gzip(std::string_view data, int level = 9, unsigned threads = 0);

// The same bytes as gzip() of everything written, for a text made piece by piece: each chunk is
// deflated on a worker as soon as the text after it begins, while the writer goes on, so only
// the chunks not yet compressed are held. write() and finish() belong to one thread; the object
// is used once. Destroyed unfinished, it stops its workers and drops what it holds.
class GzipWriter {
  public:
    explicit GzipWriter(int level = 9, unsigned threads = 0);
    ~GzipWriter();
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    void write(std::string_view data);
    // The whole gzip file. Throws std::runtime_error when zlib failed on any chunk.
    std::string finish();

  private:
    struct Job {
        std::size_t index;
        std::string window;  // the text just before the chunk, at most 32 KiB
        std::string chunk;
    };
    void _submit();
    void _work();

    int _level;
    std::string _window, _current;
    std::uint64_t _total = 0;
    std::size_t _next_index = 0;
    // Guards the fields below it, which the workers share; taken for short steps only.
    std::mutex _lock;
    std::condition_variable _wake;
    std::deque<Job> _jobs;
    bool _closing = false;
    bool _failed = false;
    std::vector<std::string> _parts;
    std::vector<std::pair<std::uint32_t, std::size_t>> _crcs;  // crc32, length
    std::vector<std::thread> _workers;
};

}  // namespace tavelo::core
