// Small helpers shared by the hosted clients' tests.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/atomic_file.h"
#include "library/bridge_common.h"

namespace tavelo::fixtures {

// Waits (real time, up to `seconds`) for a condition another thread makes true.
inline bool eventually(const std::function<bool()>& cond, double seconds = 10.0) {
    // A steady clock keeps the deadline unaffected by changes to the system time.
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check, for a condition that came true during the final sleep; it also gives a zero
    // wait one try.
    return cond();
}

// A file that cannot be read gives no lines, just like an empty one. A final newline adds no empty
// entry: "a\n" gives one line, and so does "a".
inline std::vector<std::string> file_lines(const std::filesystem::path& p) {
    std::vector<std::string> out;
    auto text = core::read_file(p).value_or("");
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Fills only the fields shown; a test sets others through the returned pointer. The 240 seconds
// reappear in the library row test.
inline library::TrackPtr track(library::TrackKey id, std::string artist, std::string title) {
    auto t = std::make_shared<library::EngineTrack>();
    t->id = std::move(id);
    t->artist = std::move(artist);
    t->title = std::move(title);
    t->duration_s = 240;
    return t;
}

}  // namespace tavelo::fixtures
