/*
 * Fetches a JSON manifest with libcurl and decides whether it names a release newer than the
 * running one for this platform. The calls are layered: watch_for_updates and check_update_status
 * go through check_for_update, which hands the object from fetch_manifest to newer_entry. A
 * failure climbs that chain as a core::Result with its reason, while "nothing newer" is an empty
 * optional inside a successful result. The only state kept between calls is an atomic count of
 * requests.
 */
#include "hosted/updater.h"

#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <sstream>

#include "hosted/http_client.h"

namespace tavelo::hosted {
namespace {

// 1,048,576 bytes; a body of exactly that size is still accepted.
constexpr std::size_t MAX_MANIFEST_BYTES = 1 << 20;

std::atomic<std::int64_t> REQUESTS{0};

// The flag is kept apart from curl's result so that an oversized reply can be told from a network
// failure.
struct Body {
    std::string data;
    bool too_big = false;
};

// libcurl calls this for each piece of the body, so the limit is tested against the running total
// before the append. Returning a count other than size * n makes curl_easy_perform fail, which
// ends the download early.
std::size_t _collect(char* p, std::size_t size, std::size_t n, void* user) {
    auto* body = static_cast<Body*>(user);
    if (body->data.size() + size * n > MAX_MANIFEST_BYTES) {
        body->too_big = true;
        return 0;
    }
    body->data.append(p, size * n);
    return size * n;
}

}  // namespace

std::vector<std::int64_t> parse_version(const std::string& text) {
    std::size_t a = 0, b = text.size();
    while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
    std::vector<std::int64_t> out;
    std::int64_t n = 0;
    bool any = false;
    // A piece without digits becomes 0, so "1..2" gives {1, 0, 2}. Other characters are skipped
    // and do not end a number: "1.2b3" gives {1, 23}.
    auto flush = [&] {
        out.push_back(any ? n : 0);
        n = 0;
        any = false;
    };
    for (std::size_t i = a; i < b; ++i) {
        const char c = text[i];
        if (c == '.') {
            flush();
        } else if (c >= '0' && c <= '9') {
            // Absurdly long digit runs stop growing instead of overflowing.
            if (n < 100'000'000'000'000'000LL) n = n * 10 + (c - '0');
            any = true;
        }
    }
    // The last piece has no dot after it. This call also means the result has at least one
    // element: "" gives {0}.
    flush();
    return out;
}

// Numbers are compared, not text: {0, 3, 80} is newer than {0, 3, 9}, although "80" sorts before
// "9" as a string.
bool version_newer(const std::string& candidate, const std::string& own) {
    return parse_version(candidate) > parse_version(own);
}

const char* platform_key() {
#if defined(__APPLE__)
    return "mac";
#elif defined(_WIN32)
    return "win";
#else
    return "linux";
#endif
}

core::Result<nlohmann::json> fetch_manifest(const UpdateSettings& s) {
    if (s.manifest_url.empty()) return core::fail("no update address is set");
    // Refused before a handle exists, so a rejected address is not counted as a request.
    if (!private_address(s.manifest_url))
        return core::fail("the update address must use https: " + s.manifest_url);
    CURL* c = curl_easy_init();
    if (!c) return core::fail("could not start an HTTP request");
    Body body;
    // Zeroed because libcurl may leave it untouched; the failure message below tests error[0] and
    // falls back to curl_easy_strerror. It has to outlive the handle.
    char error[CURL_ERROR_SIZE] = {};
    const std::string agent = "tavelo/" + s.own_version;
    curl_easy_setopt(c, CURLOPT_URL, s.manifest_url.c_str());
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(s.timeout_s * 1000));
    // Keeps libcurl from using signals for its timeouts, which matters when checks run on a
    // background thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
    // A redirect is not followed, so the address checked above is the one that answers; a 301 ends
    // as a status failure below.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, _collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    // A CA bundle shipped beside the program wins over the system's trust store.
    const std::string bundle = bundled_ca_file();
    if (!bundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, bundle.c_str());
    // Counted before the transfer, so failed requests count too.
    ++REQUESTS;
    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // The handle is released before any result is judged, so no return below can leak it.
    curl_easy_cleanup(c);
    // Tested before rc, because stopping an oversized body also makes rc a write error, which
    // would hide the real reason.
    if (body.too_big) return core::fail("the update manifest is too large");
    if (rc != CURLE_OK)
        return core::fail(std::string("update check failed: ") +
                          (error[0] ? error : curl_easy_strerror(rc)));
    if (status != 200)
        return core::fail("update check failed: the server answered " + std::to_string(status));
    // With exceptions turned off, malformed JSON comes back as a discarded value.
    auto doc = nlohmann::json::parse(body.data, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return core::fail("the update manifest is not a JSON object");
    return doc;
}

std::optional<UpdateRecord> newer_entry(const nlohmann::json& manifest,
                                        const std::string& own_version,
                                        const std::string& platform) {
    if (!manifest.is_object()) return std::nullopt;
    // A missing key and a value that is not a string both read as empty, so a numeric "version"
    // counts as no version.
    auto text = [](const nlohmann::json& o, const char* k) {
        auto it = o.find(k);
        return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string version = text(manifest, "version");
    if (version.empty() || !version_newer(version, own_version)) return std::nullopt;
    auto entry = manifest.find(platform);
    if (entry == manifest.end() || !entry->is_object()) return std::nullopt;
    const std::string url = text(*entry, "url");
    if (url.empty()) return std::nullopt;
    return UpdateRecord{version, url, text(*entry, "sha256"), text(manifest, "notes")};
}

core::Result<std::optional<UpdateRecord>> check_for_update(const UpdateSettings& s) {
    if (s.manifest_url.empty()) return std::optional<UpdateRecord>();
    auto manifest = fetch_manifest(s);
    // Only the reason is passed on, since the two Result types differ.
    if (!manifest) return core::fail(manifest.error());
    return newer_entry(*manifest, s.own_version);
}

core::Result<UpdateStatus> check_update_status(const UpdateSettings& s) {
    auto entry = check_for_update(s);
    if (!entry) return core::fail(entry.error());
    if (!*entry) return UpdateStatus{"current", std::nullopt};
    return UpdateStatus{"available", (*entry)->version};
}

void watch_for_updates(const UpdateSettings& s,
                       const std::function<void(const std::string&)>& announce,
                       core::StopEvent& stop) {
    if (s.manifest_url.empty()) return;
    if (stop.wait_for(s.first_wait_s)) return;
    std::string announced;
    while (true) {
        const auto entry = check_for_update(s);
        if (entry && *entry && announce && (*entry)->version != announced) {
            try {
                announce((*entry)->version);
            } catch (...) {
            }
            // Set even when the callback threw, so the same version is not announced again at the
            // next check.
            announced = (*entry)->version;
        }
        if (stop.wait_for(s.interval_s)) return;
    }
}

std::int64_t update_requests_made() { return REQUESTS.load(); }

}  // namespace tavelo::hosted
