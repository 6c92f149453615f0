// Copying the Engine libraries of a device's drives into the unit cache over its file transfer
// service. Socket and disk work, no threads of its own; the library thread of the client calls it.
//
// Cache layout, one folder per drive directly under the cache: m.db, hm.db (when the drive has a
// non-empty one) and source.txt (the drive's name, UTF-8). A copy is made whole in a folder of
// its own beside the cache (".unit-incoming") and then takes the place of the cached folder by
// one rename, so a transfer cut off mid-way never leaves a half database in the cache.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/stop_event.h"
#include "devices/stagelinq/stagelinq_messages.h"

namespace tavelo::stagelinq {

// A file transfer failure (the device closed it, answered nonsense, or stopped answering).
class TransferError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// source name -> (m.db fingerprint, hm.db fingerprint) of its last copy; empty: none.
using KnownFingerprints = std::map<std::string, std::pair<Bytes, Bytes>>;

struct SyncTarget {
    std::string ip;
    std::uint16_t port = 0;  // the device's FileTransfer port
    std::filesystem::path cache;
    double timeout_s = 60;  // for the whole check: every source, every file
    double started = 0;     // unused here; kept with the target for pruning
    const core::StopEvent* stop = nullptr;
};

struct SyncResult {
    std::vector<std::string> present;  // cache folders of the drives that have a library
    std::vector<std::string> written;  // those copied in this check
};

// One library check. Throws TransferError (and std::runtime_error for socket failures); the
// folders already replaced stay, `known` holds what was copied.
SyncResult sync_libraries(const SyncTarget& target, KnownFingerprints& known);

// Removes every folder directly under the cache that is not in `keep` and whose m.db was last
// written before `started` (seconds since the epoch); a folder without m.db, and anything that
// fails, is left alone.
void prune_stale(const std::filesystem::path& cache, const std::vector<std::string>& keep,
                 double started);

}  // namespace tavelo::stagelinq
