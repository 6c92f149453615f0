// Remote: the client of an audience-request page (the hosted service's page or a separate one).
// It publishes the catalogue, tells the page what plays and whether requests are open, fetches
// new requests and reports what became of each.
//
// Every call that can fail answers a core::Result (or core::Status) and never throws; the failure
// carries the reason ("HTTP 403: wrong key", the transport's message, for a server certificate
// that could not be verified a hint on installing root certificates), empty when the client is
// disabled. A client without url or key is disabled and makes no request. Calls may overlap from
// several threads; last_id is guarded. last_error() describes the last call of any thread and is
// kept for the diagnostics record (`remote_last_error`), not for a caller to learn how its own
// call went.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/result.h"
#include "hosted/http_client.h"
#include "library/bridge_common.h"

namespace tavelo::hosted {

inline constexpr double REMOTE_TIMEOUT = 20.0;
inline constexpr std::size_t SYNC_CHUNK = 6000;
inline constexpr const char* TLS_HINT_FIRST_LINE = "TLS certificate verification failed.";

struct Request {
    std::int64_t id;
    std::string track_id;
    std::string artist;
    std::string title;
    std::string note{};
    std::string who{};
    std::int64_t created = 0;
    std::int64_t votes = 1;
    std::string state = "new";

    std::string display() const { return artist.empty() ? title : artist + " - " + title; }
};

struct RemoteOptions {
    std::shared_ptr<HttpTransport> http{};  // null: a CurlTransport with `tls`
    HttpOptions tls{};
};

class Remote {
  public:
    using Progress = std::function<void(std::size_t done, std::size_t total)>;

    Remote(std::string url, std::string secret, RemoteOptions opts = {});

    const std::string& url() const { return _url; }
    bool enabled() const { return _enabled; }
    // The last call's failure, empty after a success; for the diagnostics record only.
    std::string last_error() const;
    std::int64_t last_id() const;
    void set_last_id(std::int64_t id);
    std::int64_t synced() const;
    std::optional<bool> server_open() const;
    std::optional<std::set<std::int64_t>> queued_ids() const;

    // The catalogue size the page reports (0 when there was nothing to publish). An upload cut
    // off after the page reported a size answers that size, since the page holds those chunks;
    // otherwise a chunk without an answer fails the upload with its reason.
    core::Result<std::int64_t> sync_catalogue(const std::vector<library::TrackPtr>& tracks,
                                              const Progress& progress = {});
    core::Status push_now_playing(const std::string& artist, const std::string& title,
                                  std::optional<bool> open = std::nullopt);
    core::Status set_open(bool open);
    // The new requests since last_id (an empty reply: none).
    core::Result<std::vector<Request>> poll_requests();
    core::Status ack(const std::vector<std::int64_t>& ids, const std::string& state = "seen");
    // How many requests the page cleared.
    core::Result<std::int64_t> clear_requests();
    core::Status go_offline();
    core::Result<nlohmann::json> stats();

  private:
    core::Result<nlohmann::json> _safe(const std::string& params,
                                       const std::optional<nlohmann::json>& body,
                                       bool gzip = false);
    void _set_error(std::string e);

    std::string _url, _secret;
    bool _enabled;
    std::shared_ptr<HttpTransport> _http;

    mutable std::mutex _m;  // last_id and the poll's findings; last_error
    std::int64_t _last_id = 0;
    std::int64_t _synced = 0;
    std::optional<bool> _server_open;
    std::optional<std::set<std::int64_t>> _queued_ids;
    std::string _last_error;
};

}  // namespace tavelo::hosted
