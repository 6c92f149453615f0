// Opening a generated rekordbox master database of 50,000 tracks (about 150 MB, history in the
// -wal) against a floor measured in the same run: AES-256-CBC decryption of as many bytes with
// libcrypto alone, on one thread. Also the key derivation (paid once per database), a poll when
// nothing changed, a poll after one new history row, and the library build.
//
//   bench_rekordbox_open [--tracks N] [benchmark flags]
// The database is generated at start into a temporary folder and removed at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "common/collector.h"
#include "common/quietly.h"
#include "fixtures/rekordbox_fixture.h"
#include "sources/rekordbox/master_db.h"
#include "sources/rekordbox/rekordbox_adapter.h"
#include "sources/rekordbox/rekordbox_engine_bridge.h"

namespace fs = std::filesystem;
using namespace tavelo;

namespace {

constexpr const char* KEY = fixtures::REKORDBOX_TEST_KEY;
// Bytes of analysis data beside each track's row, alternating so that the file comes to
// rekordbox's size per track (about 3 KB).
constexpr int CUE_BYTES_SMALL = 1500;
// Every third track gets the large blob, so the average is (3000 + 1500 + 1500) / 3 = 2000 bytes
// beside the row.
constexpr int CUE_BYTES_LARGE = 3000;
constexpr int HISTORY_ROWS = 20000;
constexpr int PLAYLISTS = 400;

// The generated database with the writer that adds rows to it later. dir is declared first so that
// it is destroyed last, after the writer whose file lies in it.
struct Input {
    fixtures::TempDir dir;
    std::unique_ptr<fixtures::RekordboxWriter> writer;
    std::int64_t tracks = 0;
    int next_history = 0;

    fs::path path() const { return writer->path(); }
    std::uintmax_t bytes() const { return fs::file_size(path()); }
};

Input* g_input = nullptr;

// Turns a row number into a time, one minute per step: 0 gives 2024-01-01 00:00 and 1500 gives
// 2024-01-02 01:00. Days stop at 28 so that the date exists in any month. The steps are even only
// below 40000, where the month changes.
std::string _time_of(int n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "2024-%02d-%02d %02d:%02d:00.000 +00:00", 1 + n / 40000 % 12,
                  1 + n / 1440 % 28, n / 60 % 24, n % 60);
    return buf;
}

// Fills the database in two transactions: tracks and playlists first, then, after start_wal, the
// history, so that the history is what the -wal holds. Apart from the random blobs the rows follow
// from their index, so runs with the same n are alike. n must be at least 1, as it is a divisor
// below.
void generate(Input& in, std::int64_t n) {
    in.tracks = n;
    in.writer = std::make_unique<fixtures::RekordboxWriter>(in.dir / "master.db");
    auto& w = *in.writer;
    const char* keys[] = {"Am", "C", "F#m", "Dbm", "E", "Bbm", "G", "Ebm"};
    const char* genres[] = {"House", "Techno", "Disco", "Drum & Bass", "Hip Hop", "Ambient"};
    w.exec(
        "CREATE TABLE contentCue (ID VARCHAR(255) PRIMARY KEY, ContentID VARCHAR(255), Cues BLOB)");
    w.exec("BEGIN");
    for (std::int64_t i = 1; i <= n; ++i) {
        // IDs run from 100001 to 100000 + n; playlists and history pick 100001 plus a remainder of
        // n, so they hit a track that exists.
        const std::string id = std::to_string(100000 + i);
        w.track({.id = id,
                 .title = "Track " + std::to_string(i),
                 .artist = "Artist " + std::to_string(i % 5000),
                 .genre = genres[i % 6],
                 .key = keys[i % 8],
                 .length = 180 + i % 240,
                 .folder_path = "D:/Music/Artist " + std::to_string(i % 5000) + "/Track " +
                                std::to_string(i) + ".mp3",
                 .bpm = 9000 + (i * 37) % 8000});
        w.exec("INSERT INTO contentCue VALUES ('" + id + "', '" + id + "', randomblob(" +
               std::to_string(i % 3 == 0 ? CUE_BYTES_LARGE : CUE_BYTES_SMALL) + "))");
    }
    for (int p = 1; p <= PLAYLISTS; ++p) {
        w.playlist(std::to_string(p), "Playlist [2024-" + std::to_string(1 + p % 12) + "-01]");
        // The steps of 7 reach at most 343, so with more tracks than that a playlist holds no
        // track twice.
        for (int e = 0; e < 50; ++e)
            w.entry(std::to_string(p), std::to_string(100001 + (p * 131 + e * 7) % n), e + 1);
    }
    w.exec("COMMIT");
    w.write();
    w.start_wal();
    w.exec("BEGIN");
    // 25 successive rows share one "s" value, which makes 800 of them; the factor 7919 scatters
    // the tracks.
    for (int h = 0; h < HISTORY_ROWS; ++h)
        w.history("h" + std::to_string(h), "s" + std::to_string(h / 25),
                  std::to_string(100001 + (h * 7919) % n), _time_of(h));
    w.exec("COMMIT");
    // Rows added by the benchmarks go on from here, so no history ID is used twice.
    in.next_history = HISTORY_ROWS;
    w.write();
}

void BM_AesFloor(benchmark::State& state) {
    // Whole AES blocks of 16 bytes only, since padding is off below. dst has one block to spare,
    // the room EVP asks for in an update.
    const std::size_t n = g_input->bytes() / 16 * 16;
    std::vector<std::uint8_t> src(n, 0x5a), dst(n + 16);
    unsigned char key[32] = {1}, iv[16] = {2};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int len = 0;
        // Starts the CBC chain afresh in each round. With padding off the update writes the last
        // block too, so no final call is needed.
        EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_DecryptUpdate(ctx, dst.data(), &len, src.data(), static_cast<int>(n));
        benchmark::DoNotOptimize(dst.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// What the format itself asks for, on one thread: every page's HMAC-SHA512 and AES-256-CBC.
void BM_PageCryptoOneThread(benchmark::State& state) {
    std::ifstream in(g_input->path(), std::ios::binary);
    // The file is read and the keys are derived before the loop, so neither is in the time. The
    // extra parentheses keep this line from being parsed as a function declaration.
    std::vector<std::uint8_t> enc((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    rekordbox::PageKeys keys(KEY, rekordbox::salt_of(enc));
    rekordbox::PageDecoder dec(keys);
    std::vector<std::uint8_t> out(rekordbox::PAGE_SIZE);
    // Page numbers start at 1: offset 0 is page 1, offset PAGE_SIZE is page 2. A last piece
    // shorter than a page is left out.
    for (auto _ : state)
        for (std::size_t at = 0; at + rekordbox::PAGE_SIZE <= enc.size();
             at += rekordbox::PAGE_SIZE)
            benchmark::DoNotOptimize(
                dec.decode({enc.data() + at, rekordbox::PAGE_SIZE},
                           static_cast<std::uint32_t>(at / rekordbox::PAGE_SIZE + 1), out));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * enc.size()));
}

void BM_KeyDerivation(benchmark::State& state) {
    rekordbox::Salt salt{};
    for (auto _ : state) {
        // The salt changes per round, so that keys derived for the previous one cannot serve
        // again.
        ++salt[0];
        rekordbox::PageKeys keys(KEY, salt);
        benchmark::DoNotOptimize(keys.cipher_key().data());
    }
}

// Every open decrypts the whole file (the image a closed database leaves behind is dropped);
// the keys come from the process's cache, warmed before: add the key derivation for a first open.
void BM_Open(benchmark::State& state) {
    { rekordbox::MasterDb warm(g_input->path(), KEY); }
    std::size_t pages = 0;
    for (auto _ : state) {
        state.PauseTiming();
        rekordbox::MasterDb::drop_parked();
        state.ResumeTiming();
        // db is destroyed at the end of the round while the clock runs, so the time covers opening
        // and closing.
        rekordbox::MasterDb db(g_input->path(), KEY, rekordbox::MasterDb::Keep::own);
        pages = db.image().size() / rekordbox::PAGE_SIZE;
    }
    state.counters["pages"] = static_cast<double>(pages);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_input->bytes()));
}

void BM_PollUnchanged(benchmark::State& state) {
    rekordbox::NowPlaying np(g_input->path().string(), KEY, g_input->dir.path());
    // This first poll stays outside the loop, so its work on the rows already there is not timed.
    np.poll();
    for (auto _ : state) benchmark::DoNotOptimize(np.poll());
}

void BM_Latest(benchmark::State& state) {
    rekordbox::NowPlaying np(g_input->path().string(), KEY, g_input->dir.path());
    for (auto _ : state) benchmark::DoNotOptimize(np.latest());
}

// Times refresh() alone on one open database: the new row is written with the clock stopped. The
// rows stay in the shared input, so benchmarks that run later see them.
void BM_Refresh(benchmark::State& state) {
    rekordbox::MasterDb db(g_input->path(), KEY);
    for (auto _ : state) {
        state.PauseTiming();
        const int h = g_input->next_history++;
        g_input->writer->history("h" + std::to_string(h), "live", "100001", _time_of(h));
        g_input->writer->write();
        state.ResumeTiming();
        benchmark::DoNotOptimize(db.refresh());
    }
}

void BM_PollAfterNewRow(benchmark::State& state) {
    rekordbox::NowPlaying np(g_input->path().string(), KEY, g_input->dir.path());
    np.poll();
    // Read after the first poll, so pages/poll leaves out the pages decrypted until then: 60 more
    // pages over 20 rounds give 3.
    const auto before = np.db().image().counters().pages_decrypted;
    std::size_t reported = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const int h = g_input->next_history++;
        g_input->writer->history("h" + std::to_string(h), "live", "100001", _time_of(h));
        g_input->writer->write();
        state.ResumeTiming();
        reported += np.poll() != nullptr;
    }
    state.counters["reported"] = static_cast<double>(reported);
    state.counters["pages/poll"] =
        static_cast<double>(np.db().image().counters().pages_decrypted - before) /
        static_cast<double>(state.iterations());
}

// A build right after another open of the same database (the service's start: build, history,
// poller) reuses its image.
void BM_Build(benchmark::State& state) {
    std::size_t tracks = 0;
    for (auto _ : state)
        bench::quietly([&] {
            // lib is freed at the end of the lambda, so its destruction is part of the measured
            // time.
            auto lib = rekordbox::build(
                {.path = g_input->path().string(), .passphrase = KEY, .home = g_input->dir.path()});
            tracks = lib->all_tracks().size();
        });
    state.counters["tracks"] = static_cast<double>(tracks);
}

// Takes the flag and its value out of argv and leaves the rest for benchmark::Initialize. A flag
// with no value after it stays in place and 50000 is used; a value that does not start with a
// number makes stoll throw.
std::int64_t parse_tracks(int& argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) != "--tracks") continue;
        std::int64_t n = std::stoll(argv[i + 1]);
        // Moves the closing null pointer as well: with argc 4 and the flag at 1, argv[3] goes to
        // 1, argv[4] to 2, and argc becomes 2.
        for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
        argc -= 2;
        return n;
    }
    return 50000;
}

}  // namespace

// The order counts: the flag is taken out before Initialize, and g_input is set before the run,
// since every benchmark but the key derivation reads it.
int main(int argc, char** argv) {
    const std::int64_t tracks = parse_tracks(argc, argv);
    Input input;
    std::printf("generating %lld tracks ...\n", static_cast<long long>(tracks));
    generate(input, tracks);
    g_input = &input;
    std::printf("master.db %.1f MB, master.db-wal %.1f MB\n", input.bytes() / 1e6,
                fs::file_size(input.path().string() + "-wal") / 1e6);

    benchmark::RegisterBenchmark("AesFloor", BM_AesFloor)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("PageCryptoOneThread", BM_PageCryptoOneThread)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("KeyDerivation", BM_KeyDerivation)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Open", BM_Open)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("PollUnchanged", BM_PollUnchanged)->Unit(benchmark::kMicrosecond);
    // Fixed at 20 rounds because each adds a row for good; otherwise the library would choose the
    // count and repeat the function while finding it.
    benchmark::RegisterBenchmark("PollAfterNewRow", BM_PollAfterNewRow)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(20);
    benchmark::RegisterBenchmark("Latest", BM_Latest)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("RefreshAfterNewRow", BM_Refresh)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(20);
    benchmark::RegisterBenchmark("Build", BM_Build)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    tavelo::bench::Collector rep;
    benchmark::RunSpecifiedBenchmarks(&rep);

    // Times are in seconds. With open 0.120, key derivation 0.040 and floor 0.080 the ratios are
    // 1.50 and 2.00; a floor of 0 prints 0.00 instead of dividing by zero.
    const double floor = rep.seconds["AesFloor"], open = rep.seconds["Open"],
                 kdf = rep.seconds["KeyDerivation"];
    std::printf(
        "\nopen %.1f ms (+ key derivation %.1f ms on a first open), AES floor %.1f ms, "
        "ratio %.2f (first open %.2f)\n",
        open * 1e3, kdf * 1e3, floor * 1e3, floor > 0 ? open / floor : 0.0,
        floor > 0 ? (open + kdf) / floor : 0.0);
    // A ratio below 1 means that Open took less time than decoding the main file's pages one after
    // another.
    std::printf(
        "per-page HMAC-SHA512 + AES-256-CBC on one thread %.1f ms (open / that %.2f)\n",
        rep.seconds["PageCryptoOneThread"] * 1e3,
        rep.seconds["PageCryptoOneThread"] > 0 ? open / rep.seconds["PageCryptoOneThread"] : 0.0);
    std::printf("poll unchanged %.1f us, poll after one new row %.2f ms\n",
                rep.seconds["PollUnchanged"] * 1e6, rep.seconds["PollAfterNewRow"] * 1e3);
    benchmark::Shutdown();
    return 0;
}
