#include "sources/rekordbox/master_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "library/now_playing.h"
#include "sources/rekordbox/wal_frames.h"

namespace tavelo::rekordbox {
namespace {

namespace fs = std::filesystem;

// Pages read from the database file per pass, and the most threads that decrypt them.
constexpr std::size_t READ_BATCH_PAGES = 2048;
constexpr unsigned MAX_DECODE_THREADS = 4;
// Below this many pages one thread is quicker than starting more.
constexpr std::size_t MIN_PAGES_PER_THREAD = 64;
// A file that changes while it is read is read again, this many times at most.
constexpr int MAX_READ_ATTEMPTS = 3;
// Offsets in the plain page 1 (the SQLite file header).
constexpr std::size_t HDR_PAGE_SIZE = 16;
constexpr std::size_t HDR_WRITE_VERSION = 18;
constexpr std::size_t HDR_READ_VERSION = 19;
constexpr std::size_t HDR_RESERVED = 20;
constexpr std::uint8_t JOURNAL_ROLLBACK = 1;
constexpr std::size_t KEY_CACHE_SIZE = 4;

using Trailer = std::array<std::uint8_t, RESERVED_SIZE>;

Trailer _trailer_of(const std::uint8_t* page) {
    Trailer t;
    std::memcpy(t.data(), page + PAGE_SIZE - RESERVED_SIZE, RESERVED_SIZE);
    return t;
}

// Derived keys by (salt, passphrase): the costly derivation is paid once per database.
std::shared_ptr<const PageKeys> _cached_keys(const std::string& passphrase, const Salt& salt,
                                             bool& derived) {
    static std::mutex m;
    static std::vector<std::shared_ptr<const PageKeys>> cache;
    {
        std::lock_guard lock(m);
        for (const auto& k : cache)
            if (k->derived_from(passphrase, salt)) return k;
    }
    auto keys = std::make_shared<const PageKeys>(passphrase, salt);
    derived = true;
    std::lock_guard lock(m);
    cache.insert(cache.begin(), keys);
    if (cache.size() > KEY_CACHE_SIZE) cache.pop_back();
    return keys;
}

class Fd {
  public:
    explicit Fd(const fs::path& p) : _fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~Fd() {
        if (_fd >= 0) ::close(_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return _fd; }

  private:
    int _fd;
};

// Reads exactly out.size() bytes at `offset`; false when the file ends first.
bool _read_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n =
            ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void _fix_header(std::span<std::uint8_t> page1) {
    // An image in memory cannot be in WAL mode; the log is applied to it already.
    page1[HDR_WRITE_VERSION] = JOURNAL_ROLLBACK;
    page1[HDR_READ_VERSION] = JOURNAL_ROLLBACK;
}

}  // namespace

// Large images are mapped with transparent huge pages where the system offers them: a fresh
// 150 MB image otherwise costs tens of thousands of page faults before the first page is read.
std::uint8_t* _map_bytes(std::size_t n) {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    ::madvise(p, n, MADV_HUGEPAGE);
#endif
    return static_cast<std::uint8_t*>(p);
}

PageBuffer::~PageBuffer() {
    if (_bytes) ::munmap(_bytes, _capacity);
}

void PageBuffer::resize(std::size_t n) {
    if (n > _capacity) {
        const std::size_t capacity = std::max(n + n / 8, _capacity + _capacity / 4);
        std::uint8_t* grown = _map_bytes(capacity);
        if (_size) std::memcpy(grown, _bytes, _size);
        if (_bytes) ::munmap(_bytes, _capacity);
        _bytes = grown;
        _capacity = capacity;
    }
    _size = n;
}

std::string not_a_library_message(const fs::path& path) {
    return path.string() + " isn't a rekordbox library, or the key is wrong";
}

FileStamp stamp_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {true, static_cast<std::uintmax_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
            static_cast<std::uint64_t>(st.st_ino)};
}

MasterImage::MasterImage(fs::path db_path, std::string passphrase)
    : _db_path(std::move(db_path)), _passphrase(std::move(passphrase)) {
    if (!stamp_of(_db_path).exists) throw library::NotFound("No such file: " + _db_path.string());
    refresh();
}

MasterImage::~MasterImage() = default;

fs::path MasterImage::wal_path() const {
    fs::path p = _db_path;
    p += "-wal";
    return p;
}

bool MasterImage::refresh() {
    bool changed = false;
    for (int attempt = 0; attempt < MAX_READ_ATTEMPTS; ++attempt) {
        const FileStamp db = stamp_of(_db_path), wal = stamp_of(wal_path());
        if (db == _db_stamp && wal == _wal_stamp) return changed;
        try {
            _restore_base();
            if (db != _db_stamp) {
                _db_stamp = {};
                _load_db();
                _db_stamp = db;
            }
            _wal_stamp = {};
            _load_wal();
            _wal_stamp = wal;
            changed = true;
            ++_counters.refreshes_changed;
        } catch (const RekordboxError&) {
            _forget();
            // Damage only counts when the files held still while they were read; a write in
            // progress (a checkpoint) is read again.
            if (attempt + 1 == MAX_READ_ATTEMPTS ||
                (stamp_of(_db_path) == db && stamp_of(wal_path()) == wal))
                throw;
        }
    }
    return changed;
}

void MasterImage::_use_keys(const Salt& salt) {
    if (_keys && _keys->salt() == salt) return;
    bool derived = false;
    _keys = _cached_keys(_passphrase, salt, derived);
    if (derived) ++_counters.key_derivations;
    _decoder = std::make_unique<PageDecoder>(*_keys);
    _trailers.clear();  // every page must be decrypted with the new keys
    _wal_cache.clear();
}

// After a failed read nothing decrypted so far is trusted: the next read starts afresh.
void MasterImage::_forget() {
    _db_stamp = _wal_stamp = {};
    _trailers.clear();
    _wal_cache.clear();
    _saved.clear();
    _image.clear();
    _base_pages = 0;
}

void MasterImage::_restore_base() {
    _image.resize(std::size_t{_base_pages} * PAGE_SIZE);
    for (auto& [no, page] : _saved)
        if (no <= _base_pages)
            std::memcpy(_image.data() + (no - 1) * PAGE_SIZE, page.data(), PAGE_SIZE);
    _saved.clear();
}

void MasterImage::_load_db() {
    Fd fd(_db_path);
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        throw library::NotFound("No such file: " + _db_path.string());
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < PAGE_SIZE) throw RekordboxError(not_a_library_message(_db_path));
    if (size % PAGE_SIZE != 0)
        throw RekordboxError(_db_path.string() + " is cut short: it ends partway through page " +
                             std::to_string(size / PAGE_SIZE + 1) +
                             ", so it isn't a whole rekordbox library");

    std::vector<std::uint8_t> first(PAGE_SIZE);
    if (!_read_at(fd.get(), first, 0)) throw RekordboxError(not_a_library_message(_db_path));
    _use_keys(salt_of(first));
    // A wrong passphrase, or a file that is not in this format, fails page 1's check.
    if (!_decoder->verify(first, 1)) throw RekordboxError(not_a_library_message(_db_path));

    const auto pages = static_cast<std::uint32_t>(size / PAGE_SIZE);
    // Pages up to `known` hold what their trailers say; the rest are decrypted whatever they hold.
    const std::size_t known = std::min<std::size_t>(_trailers.size(), pages);
    _image.resize(std::size_t{pages} * PAGE_SIZE);
    _trailers.resize(pages, Trailer{});
    std::vector<std::uint8_t> batch;
    std::vector<std::uint32_t> todo;
    for (std::uint32_t start = 0; start < pages; start += READ_BATCH_PAGES) {
        const std::uint32_t n = std::min<std::uint32_t>(READ_BATCH_PAGES, pages - start);
        batch.resize(std::size_t{n} * PAGE_SIZE);
        if (!_read_at(fd.get(), batch, std::uint64_t{start} * PAGE_SIZE))
            throw RekordboxError(_db_path.string() + " shrank while it was read");
        todo.clear();
        for (std::uint32_t i = 0; i < n; ++i)
            if (start + i >= known ||
                _trailer_of(batch.data() + std::size_t{i} * PAGE_SIZE) != _trailers[start + i])
                todo.push_back(i);
        _decode_batch(batch, start, todo);
    }
    std::span<std::uint8_t> page1(_image.data(), PAGE_SIZE);
    if (page1[HDR_PAGE_SIZE] != (PAGE_SIZE >> 8) ||
        page1[HDR_PAGE_SIZE + 1] != (PAGE_SIZE & 0xff) || page1[HDR_RESERVED] != RESERVED_SIZE)
        throw RekordboxError(not_a_library_message(_db_path));
    _fix_header(page1);
    _base_pages = pages;
}

// Decrypts the listed pages of `batch` (page numbers start + i + 1) into the image, on up to
// MAX_DECODE_THREADS threads, each with its own decoder.
void MasterImage::_decode_batch(std::span<const std::uint8_t> batch, std::uint32_t start,
                                const std::vector<std::uint32_t>& todo) {
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    const auto threads = static_cast<unsigned>(std::clamp<std::size_t>(
        todo.size() / MIN_PAGES_PER_THREAD, 1, std::min(hw, MAX_DECODE_THREADS)));
    std::vector<std::uint32_t> failed(threads, 0);
    auto work = [&](unsigned t, PageDecoder& dec) {
        for (std::size_t k = t; k < todo.size(); k += threads) {
            const std::uint32_t i = todo[k], no = start + i + 1;
            const std::uint8_t* enc = batch.data() + std::size_t{i} * PAGE_SIZE;
            if (!dec.decode({enc, PAGE_SIZE}, no,
                            {_image.data() + std::size_t{no - 1} * PAGE_SIZE, PAGE_SIZE})) {
                failed[t] = no;
                return;
            }
            _trailers[no - 1] = _trailer_of(enc);
        }
    };
    if (threads == 1) {
        work(0, *_decoder);
    } else {
        std::vector<std::thread> pool;
        for (unsigned t = 1; t < threads; ++t)
            pool.emplace_back([&, t] {
                PageDecoder dec(*_keys);
                work(t, dec);
            });
        work(0, *_decoder);
        for (auto& th : pool) th.join();
    }
    _counters.pages_decrypted += todo.size();
    for (auto no : failed)
        if (no != 0) {
            _trailers[no - 1] = Trailer{};
            throw RekordboxError(_db_path.string() + " is damaged: page " + std::to_string(no) +
                                 " fails its integrity check");
        }
}

void MasterImage::_load_wal() {
    const fs::path wal_path = this->wal_path();
    Fd fd(wal_path);
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        _wal_cache.clear();
        return;
    }
    std::vector<std::uint8_t> wal(static_cast<std::size_t>(st.st_size));
    if (!_read_at(fd.get(), wal, 0)) wal.clear();  // cut short while we read: nothing committed
    const WalCommits commits = committed_frames(wal, PAGE_SIZE);
    if (commits.db_pages == 0) {
        _wal_cache.clear();
        return;
    }
    // A database grows only by pages the log holds; a size beyond them is damage, not a reason
    // to allocate terabytes.
    const std::uint32_t highest = commits.pages.empty() ? 0 : commits.pages.back().page_no;
    if (commits.db_pages > std::max(_base_pages, highest))
        throw RekordboxError(wal_path.string() + " is damaged: it claims " +
                             std::to_string(commits.db_pages) + " pages but holds " +
                             std::to_string(std::max(_base_pages, highest)));

    std::map<std::uint32_t, WalPlain> cache;
    for (const auto& f : commits.pages) {
        const std::uint8_t* enc = wal.data() + f.offset;
        const Trailer trailer = _trailer_of(enc);
        auto it = _wal_cache.find(f.page_no);
        if (it != _wal_cache.end() && it->second.trailer == trailer) {
            cache.insert(_wal_cache.extract(it));
            continue;
        }
        WalPlain plain{trailer, std::vector<std::uint8_t>(PAGE_SIZE)};
        ++_counters.pages_decrypted;
        if (!_decoder->decode({enc, PAGE_SIZE}, f.page_no, plain.page))
            throw RekordboxError(wal_path.string() + " is damaged: its copy of page " +
                                 std::to_string(f.page_no) + " fails its integrity check");
        if (f.page_no == 1) _fix_header(plain.page);
        cache.emplace(f.page_no, std::move(plain));
    }
    _wal_cache = std::move(cache);

    // Pages the log cuts off or replaces are kept aside so the base can be restored.
    for (std::uint32_t no = commits.db_pages + 1; no <= _base_pages; ++no)
        _saved.emplace(no,
                       std::vector<std::uint8_t>(_image.data() + std::size_t{no - 1} * PAGE_SIZE,
                                                 _image.data() + std::size_t{no} * PAGE_SIZE));
    _image.resize(std::size_t{commits.db_pages} * PAGE_SIZE);
    // A page the log's size takes in but neither file holds reads as empty, not as old memory.
    for (std::uint32_t no = _base_pages + 1; no <= commits.db_pages; ++no)
        if (!_wal_cache.count(no))
            std::memset(_image.data() + std::size_t{no - 1} * PAGE_SIZE, 0, PAGE_SIZE);
    for (const auto& [no, plain] : _wal_cache) {
        std::uint8_t* at = _image.data() + std::size_t{no - 1} * PAGE_SIZE;
        if (no <= _base_pages && !_saved.count(no))
            _saved.emplace(no, std::vector<std::uint8_t>(at, at + PAGE_SIZE));
        std::memcpy(at, plain.page.data(), PAGE_SIZE);
    }
}

}  // namespace tavelo::rekordbox
