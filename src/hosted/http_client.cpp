/*
 * Runs one blocking libcurl exchange per call and holds the URL check and form encoding used
 * around it. A request goes through process-wide curl setup, a fresh handle, its options and the
 * transfer, and comes out as either a status with a body or an error text. Between calls a
 * transport keeps just its CA path and time cap, which perform reads and does not change; the
 * request counter is atomic and shared by the whole process.
 */
#include "hosted/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <mutex>

namespace tavelo::hosted {
namespace {

std::atomic<std::int64_t> _started{0};

// curl_global_init must finish before handles are used and was not thread-safe in every libcurl,
// so call_once makes concurrent first requests wait for a single run.
void _global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl may deliver the body in several pieces, so each is appended. Returning a number other than
// size * count would make curl abort the transfer as a write error.
size_t _collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// A nonzero return makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK, which perform turns
// into the error "stopped".
int _stopped(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const core::StopEvent*>(stop)->is_set() ? 1 : 0;
}

bool _is_tls_failure(CURLcode code) {
    switch (code) {
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
            return true;
        default:
            return false;
    }
}

// Frees the header list and the handle on every return path of perform. curl does not copy the
// list, so it has to live until the transfer is over.
struct CurlHandle {
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    ~CurlHandle() {
        if (headers) curl_slist_free_all(headers);
        if (h) curl_easy_cleanup(h);
    }
};

}  // namespace

bool private_address(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return false;
    bool ok = false;
    // With flags 0 curl does not guess a missing scheme, so "example.org/x" fails here and the
    // answer stays false.
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
        curl_url_get(u, CURLUPART_HOST, &host, 0);
        std::string sc = scheme ? scheme : "", h = host ? host : "";
        curl_free(scheme);
        curl_free(host);
        for (auto& c : sc) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        in_addr v4{};
        const bool loopback =
            h == "localhost" || h == "[::1]" ||
            (inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127);
        ok = sc == "https" || (sc == "http" && loopback);
    }
    curl_url_cleanup(u);
    return ok;
}

std::string bundled_ca_file() {
    std::error_code ec;
    // /proc/self/exe is a Linux link to the running binary. Where it cannot be read the result is
    // empty, and perform then leaves CURLOPT_CAINFO unset.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    auto bundle = exe.parent_path() / "cacert.pem";
    return std::filesystem::is_regular_file(bundle, ec) ? bundle.string() : std::string{};
}

CurlTransport::CurlTransport(HttpOptions opts)
    : _ca_file(std::move(opts.ca_file)), _max_timeout_s(opts.max_timeout_s) {
    if (_ca_file.empty()) _ca_file = bundled_ca_file();
}

std::int64_t CurlTransport::requests_started() { return _started.load(); }

HttpResult CurlTransport::perform(const HttpRequest& req) {
    _global_init();
    // Counted before the handle exists, so a request that fails to start is included too.
    _started.fetch_add(1);
    HttpResult out;
    CurlHandle c;
    if (!c.h) {
        out.error = "could not start an HTTP request";
        return out;
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c.h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its timeouts, which is needed when several threads make
    // requests.
    curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, errbuf);
    double limit = req.timeout_s;
    // The cap can shorten a request's own limit but not lengthen it: 8.0 s with a cap of 0.5 gives
    // 500 ms, with a cap of 20 it stays 8000 ms.
    if (_max_timeout_s > 0 && _max_timeout_s < limit) limit = _max_timeout_s;
    curl_easy_setopt(c.h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit * 1000.0));
    curl_easy_setopt(c.h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c.h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!_ca_file.empty()) curl_easy_setopt(c.h, CURLOPT_CAINFO, _ca_file.c_str());
    for (const auto& [name, value] : req.headers) {
        std::string line = name + ": " + value;
        c.headers = curl_slist_append(c.headers, line.c_str());
    }
    // Without this, curl waits for a "100 Continue" before sending larger bodies.
    c.headers = curl_slist_append(c.headers, "Expect:");
    curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
    if (req.method == "POST") {
        curl_easy_setopt(c.h, CURLOPT_POST, 1L);
        // curl keeps this pointer without copying, so req.body must stay unchanged until
        // curl_easy_perform returns. The explicit size below lets a gzip body with zero bytes go
        // out whole.
        curl_easy_setopt(c.h, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(c.h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(req.body.size()));
    } else {
        curl_easy_setopt(c.h, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, _collect);
    curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &out.body);
    if (req.stop) {
        // Called about once a second even while nothing moves, so a stop ends the wait soon.
        curl_easy_setopt(c.h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c.h, CURLOPT_XFERINFOFUNCTION, _stopped);
        curl_easy_setopt(c.h, CURLOPT_XFERINFODATA, req.stop);
    }

    CURLcode rc = curl_easy_perform(c.h);
    if (rc == CURLE_OK) {
        out.answered = true;
        curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &out.status);
        return out;
    }
    // A transfer can break off after part of the body has arrived; that part is dropped so that a
    // failure carries no reply text.
    out.body.clear();
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
        out.error = "stopped";
        return out;
    }
    out.tls_failure = _is_tls_failure(rc);
    out.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (out.tls_failure) out.error = "TLS certificate verification failed: " + out.error;
    return out;
}

std::string form_encode(std::string_view value) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Bytes are taken as unsigned so the shift gives an index from 0 to 15 even above 127. '&' is
    // 0x26 and becomes "%26"; a two-byte UTF-8 letter becomes two escapes.
    for (unsigned char ch : value) {
        if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
            out += static_cast<char>(ch);
        } else if (ch == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    return out;
}

std::string form_encode(const Params& params) {
    std::string out;
    for (const auto& [name, value] : params) {
        if (!out.empty()) out += '&';
        out += form_encode(name) + "=" + form_encode(value);
    }
    return out;
}

}  // namespace tavelo::hosted
