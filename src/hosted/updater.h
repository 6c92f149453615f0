// The update check: reads a small JSON manifest from the maker's site, compares its version
// with ours and says whether a newer release exists for this system. Nothing is downloaded or
// installed; the desktop shell tells the DJ and can open the download page.
//
// Both addresses are settings whose defaults are empty: an empty MANIFEST_URL means no check
// and no request at all (every check answers "current" without touching the network). The
// manifest is fetched over HTTPS with the certificate checked (http:// is accepted only for
// loopback addresses, which tests use).
//
// Manifest: {"version": "0.3.76", "notes": "...", "linux": {"url": ..., "sha256": ...},
//            "mac": {...}, "win": {...}}; other keys are ignored.
//
// A failed check (the site down, an error status, a reply that is not a manifest) is a failure
// carrying its reason; a manifest without a newer release for this system is no failure.
//
// Thread safety: free functions; any thread. `watch_for_updates` blocks its thread.
#pragma once
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/stop_event.h"

namespace tavelo::hosted {

inline constexpr double UPDATE_CHECK_INTERVAL_S = 21600.0;  // 6 hours
inline constexpr double UPDATE_FIRST_WAIT_S = 15.0;
inline constexpr double UPDATE_TIMEOUT_S = 20.0;

struct UpdateSettings {
    std::string manifest_url;       // empty: never check
    std::string download_page_url;  // empty: nothing to open
    std::string own_version;        // dotted numbers
    double timeout_s = UPDATE_TIMEOUT_S;
    double first_wait_s = UPDATE_FIRST_WAIT_S;
    double interval_s = UPDATE_CHECK_INTERVAL_S;
};

struct UpdateRecord {
    std::string version;
    std::string url;
    std::string sha256;  // empty when the manifest has none
    std::string notes;   // empty when the manifest has none
};

struct UpdateStatus {
    std::string status;                  // "available" or "current"
    std::optional<std::string> version;  // the newer version when available
};

// "v0.3.80" -> {0, 3, 80}: each dot-separated piece keeps only its digits (none: 0).
std::vector<std::int64_t> parse_version(const std::string& text);
// Element by element; a prefix is older.
bool version_newer(const std::string& candidate, const std::string& own);

// "linux", "mac" or "win": the manifest entry that serves this system.
const char* platform_key();

// The manifest as JSON; fails with the reason on any network, status or format failure.
core::Result<nlohmann::json> fetch_manifest(const UpdateSettings& s);

// The record of a newer release for `platform` (default: this system's), or absent.
std::optional<UpdateRecord> newer_entry(const nlohmann::json& manifest,
                                        const std::string& own_version,
                                        const std::string& platform = platform_key());

// The record of a newer release for this system, absent when there is none or no address is
// set; fails with the manifest's reason.
core::Result<std::optional<UpdateRecord>> check_for_update(const UpdateSettings& s);
// The tray's on-demand answer: "available" with the newer version, or "current"; fails as
// check_for_update does.
core::Result<UpdateStatus> check_update_status(const UpdateSettings& s);

// Waits first_wait_s, then checks every interval_s until `stop` is set; calls `announce` once
// per new version found (a throwing callback is ignored). Failed checks are silent.
void watch_for_updates(const UpdateSettings& s,
                       const std::function<void(const std::string&)>& announce,
                       core::StopEvent& stop);

// Requests made by this process so far (tests prove that nothing configured means none).
std::int64_t update_requests_made();

}  // namespace tavelo::hosted
