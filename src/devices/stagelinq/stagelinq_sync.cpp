/*
 * Asks a unit for its drives and copies each changed Engine library into the cache. sync_libraries
 * opens one Session, which sends a request and reads frames until the awaited answer comes, so
 * requests follow one another over a single connection. Fingerprints taken from the stat answers
 * decide whether a drive is downloaded. A download is held in memory, written to a folder beside
 * the cache and only then put in place. prune_stale works on the disk alone and needs no session.
 */
#include "devices/stagelinq/stagelinq_sync.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "devices/stagelinq/stagelinq_filetransfer.h"
#include "devices/stagelinq/stagelinq_net.h"
#include "devices/stagelinq/stagelinq_stream.h"

namespace fs = std::filesystem;

namespace tavelo::stagelinq {

namespace {

double steady() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One connection to a device's file transfer service, with a deadline over all of it.
class Session {
  public:
    // Members are initialised in the order they are declared, so the deadline starts counting once
    // the connection stands; connecting has its own limit of 10 seconds.
    Session(const SyncTarget& t)
        : _fd(net::tcp_connect(t.ip, t.port, 10.0)),
          _deadline(steady() + t.timeout_s),
          _stop(t.stop) {
        net::send_all(_fd, service_hello(SERVICE_FILETRANSFER));
    }

    void send(const Bytes& framed) { net::send_all(_fd, framed); }

    // The next answer that is one, skipping frames that are not.
    FtAnswer recv() {
        // Messages already buffered are handed out before the deadline and the stop event are
        // looked at. The short receive time of 0.25 s bounds how long either can go unnoticed
        // while the unit is silent.
        for (;;) {
            while (auto m = _parser.next()) {
                auto a = parse_ft_answer(m->bytes);
                if (a) return *a.value;
            }
            if (_parser.broken()) throw TransferError("file transfer: " + _parser.error());
            if (steady() > _deadline)
                throw TransferError("the unit stopped answering the file transfer");
            if (_stop && _stop->is_set()) throw TransferError("stopping");
            _parser.feed(net::recv_some(_fd, 0.25));
        }
    }

    // Answers with another id are dropped, such as chunks still arriving from an earlier download;
    // the end of the transfer fails the wait instead of letting it run to the deadline.
    Bytes wait(std::uint32_t id) {
        for (;;) {
            auto a = recv();
            if (a.id == id) return std::move(a.body);
            if (a.id == FT_ENDED) throw TransferError("unit closed file transfer");
        }
    }

    std::vector<std::string> sources() {
        send(ft_sources_request());
        auto s = read_sources(wait(FT_SOURCES));
        if (!s) throw TransferError(s.error);
        return *s.value;
    }

    Bytes stat(const std::string& path) {
        send(ft_stat_request(path));
        return wait(FT_STAT);
    }

    // Opens the file, asks for its chunks up to the last one and appends them in the order they
    // arrive until the announced size is reached. An empty file returns before any chunk is asked
    // for.
    Bytes get(const std::string& path) {
        send(ft_open_request(path));
        auto opened = read_opened(wait(FT_OPENED));
        if (!opened) throw TransferError(opened.error);
        Bytes data;
        if (opened->size == 0) return data;
        send(ft_chunks_request(opened->transfer_id, last_chunk(opened->size)));
        data.reserve(opened->size);
        while (data.size() < opened->size) {
            auto a = recv();
            if (a.id == FT_ENDED) throw TransferError("unit closed file transfer mid-download");
            if (a.id != FT_CHUNK) continue;
            auto chunk = read_chunk(a.body);
            if (!chunk) throw TransferError(chunk.error);
            data.insert(data.end(), chunk->begin(), chunk->end());
        }
        send(ft_complete_request());
        // The last chunk may carry more than was still needed; the surplus is cut so the result
        // has exactly the announced size.
        data.resize(opened->size);
        return data;
    }

  private:
    net::Fd _fd;
    double _deadline;
    const core::StopEvent* _stop;
    StreamParser _parser{Framing::frames};
};

void write_file(const fs::path& p, const Bytes& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what the stream still holds, so a write that fails only then is caught by
    // the test below.
    out.close();
    if (!out) throw std::runtime_error("can't write " + p.string());
}

// Puts the finished copy `incoming` where `target` stands: swapped with the old folder in one
// step when there is one (which then goes), else renamed into place.
void replace_folder(const fs::path& incoming, const fs::path& target) {
    std::error_code ec;
    if (fs::exists(target, ec)) {
        // Both paths must lie on one file system, for this exchange as for the plain rename below.
        if (::renameat2(AT_FDCWD, incoming.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
            throw std::runtime_error("can't replace " + target.string());
        fs::remove_all(incoming, ec);  // now the old copy
        return;
    }
    fs::rename(incoming, target);
}

// A fingerprint that can't be read becomes empty bytes, which sync_libraries does not accept as a
// match, so the drive is copied again.
Bytes fingerprint_bytes(const Bytes& stat) {
    auto f = stat_fingerprint(stat);
    return f ? Bytes(f->begin(), f->end()) : Bytes{};
}

}  // namespace

SyncResult sync_libraries(const SyncTarget& t, KnownFingerprints& known) {
    SyncResult out;
    Session s(t);
    const fs::path incoming_root = t.cache.parent_path() / ".unit-incoming";
    for (const auto& source : s.sources()) {
        const std::string base = "/" + source + "/Engine Library/Database2/";
        const Bytes m_stat = s.stat(base + "m.db");
        if (stat_size(m_stat) == 0) continue;  // no Engine library on that drive
        const Bytes hm_stat = s.stat(base + "hm.db");
        const fs::path dir = t.cache / cache_folder_name(source);
        // Noted before the test for a current copy, so drives skipped as unchanged are listed too.
        out.present.push_back(dir.string());
        const std::pair<Bytes, Bytes> prints{fingerprint_bytes(m_stat), fingerprint_bytes(hm_stat)};
        std::error_code ec;
        auto it = known.find(source);
        if (!prints.first.empty() && !prints.second.empty() && it != known.end() &&
            it->second == prints && fs::is_regular_file(dir / "m.db", ec))
            continue;  // the copy is current
        const Bytes m_db = s.get(base + "m.db");
        const Bytes hm_db = stat_size(hm_stat) > 0 ? s.get(base + "hm.db") : Bytes{};
        fs::create_directories(incoming_root);
        fs::create_directories(t.cache);
        const fs::path incoming =
            incoming_root / (cache_folder_name(source) + "-" + std::to_string(::getpid()));
        // Whatever an earlier attempt left under this name must go, or its hm.db could end up in
        // the copy of a drive that has none.
        fs::remove_all(incoming, ec);
        fs::create_directories(incoming);
        write_file(incoming / "m.db", m_db);
        if (!hm_db.empty()) write_file(incoming / "hm.db", hm_db);
        write_file(incoming / "source.txt", Bytes(source.begin(), source.end()));
        replace_folder(incoming, dir);
        // Recorded only once the folder is in place: if a step above throws, the old entry stays
        // and the next check does not take the new version for copied.
        known[source] = prints;
        out.written.push_back(dir.string());
    }
    return out;
}

void prune_stale(const fs::path& cache, const std::vector<std::string>& keep, double started) {
    std::error_code ec;
    std::vector<fs::path> kept;
    // Both sides of the comparison are resolved, so two spellings of the same folder count as
    // equal.
    for (const auto& k : keep) kept.push_back(fs::weakly_canonical(k, ec));
    for (fs::directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e;
        if (!it->is_directory(e)) continue;
        const auto resolved = fs::weakly_canonical(it->path(), e);
        if (e || std::find(kept.begin(), kept.end(), resolved) != kept.end()) continue;
        const auto mdb = it->path() / "m.db";
        struct stat st {};
        if (::stat(mdb.c_str(), &st) != 0) continue;
        // 100 s and 500000000 ns give 100.5; a database written exactly at `started` is kept.
        const double when = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
        if (when < started) fs::remove_all(it->path(), e);
    }
}

}  // namespace tavelo::stagelinq
