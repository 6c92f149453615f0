/*
 * Serves HTTP or HTTPS on loopback from a background thread, so a test can inspect what a client
 * really sent and script the reply. A request is copied into a list and waiters are woken before
 * the optional delay and the handler's answer, so a test can see a request that is still
 * unanswered. One mutex guards the list, handler, delay and closing flag. The rest builds a
 * short-lived CA and server certificate for the HTTPS mode.
 */
#include "hosted/fake_service.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <stdexcept>

namespace tavelo::fixtures {

FakeService::FakeService(std::optional<TlsFiles> tls) : _tls(std::move(tls)) {
    _handler = [](const Received&) { return std::pair<int, std::string>{200, R"({"ok":true})"}; };
    _start(0);
}

FakeService::~FakeService() {
    {
        std::lock_guard<std::mutex> g(_m);
        // Set before _stop(), whose join would otherwise sit out a delay in progress. down() does
        // not set it.
        _closing = true;
    }
    _cv.notify_all();
    _stop();
}

std::string FakeService::url() const {
    return (_tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(_port);
}

void FakeService::_start(int port) {
    if (_tls)
        _server =
            std::make_unique<httplib::SSLServer>(_tls->cert_file.c_str(), _tls->key_file.c_str());
    else
        _server = std::make_unique<httplib::Server>();
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        Received r{.method = req.method, .path = req.path, .body = req.body};
        // A repeated query name keeps its last value, since each pass overwrites the one before.
        for (const auto& [k, v] : req.params) r.query[k] = v;
        r.raw_target = req.target;
        for (const auto& [k, v] : req.headers) r.headers[k] = v;
        Handler h;
        double delay;
        {
            std::lock_guard<std::mutex> g(_m);
            _received.push_back(r);
            // Handler and delay are copied so that both are used without the lock: a handler may
            // then call received(), and a change applies to later requests.
            h = _handler;
            delay = _delay;
        }
        _cv.notify_all();
        if (delay > 0) {
            std::unique_lock<std::mutex> l(_m);
            _cv.wait_for(l, std::chrono::duration<double>(delay), [this] { return _closing; });
        }
        auto [status, body] = h(r);
        res.status = status;
        res.set_content(body, "application/json");
    };
    _server->Get(".*", handle);
    _server->Post(".*", handle);
    // Zero asks for any free port; up() passes the old number so that url() stays valid across an
    // outage.
    if (port == 0) {
        _port = _server->bind_to_any_port("127.0.0.1");
    } else if (!_server->bind_to_port("127.0.0.1", port)) {
        throw std::runtime_error("fake service: cannot listen again on port " +
                                 std::to_string(port));
    }
    if (_port <= 0) throw std::runtime_error("fake service: no free port");
    // The socket is already bound, so the port is known here. The thread's raw pointer stays valid
    // because _stop() joins before it frees the server.
    _thread = std::thread([s = _server.get()] { s->listen_after_bind(); });
    while (!_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FakeService::_stop() {
    if (!_server) return;
    _server->stop();
    if (_thread.joinable()) _thread.join();
    _server.reset();
}

void FakeService::set_handler(Handler h) {
    std::lock_guard<std::mutex> g(_m);
    _handler = std::move(h);
}
void FakeService::set_delay(double seconds) {
    std::lock_guard<std::mutex> g(_m);
    _delay = seconds;
}
void FakeService::down() { _stop(); }
void FakeService::up() {
    if (!_server) _start(_port);
}

std::vector<Received> FakeService::received() const {
    std::lock_guard<std::mutex> g(_m);
    return _received;
}
std::vector<Received> FakeService::received(const std::string& path) const {
    std::vector<Received> out;
    for (auto& r : received())
        if (r.path == path) out.push_back(r);
    return out;
}
void FakeService::clear() {
    std::lock_guard<std::mutex> g(_m);
    _received.clear();
}

bool FakeService::wait_until(const std::function<bool(const std::vector<Received>&)>& pred,
                             double seconds) const {
    std::unique_lock<std::mutex> l(_m);
    // pred runs with _m held, so it must use the list it is given; calling received() from it
    // would lock the same mutex twice.
    return _cv.wait_for(l, std::chrono::duration<double>(seconds), [&] { return pred(_received); });
}

// ---- a throw-away CA ----
namespace {

void _ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    // Both certificates go into the context because values such as hash and keyid are worked out
    // from them.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("test CA: bad extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Version 2 means X.509 v3, which extensions need. The result is valid from an hour ago until a
// day ahead, but still lacks issuer and signature, and the caller must free it.
X509* _cert(EVP_PKEY* key, const char* cn, long serial) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    return x;
}

void _write(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("test CA: cannot write " + path);
    if (cert) PEM_write_X509(f, cert);
    if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

}  // namespace

// The signature covers names and extensions, so each certificate is signed last. The CA's subject
// key identifier has to exist before the server's keyid extension can refer to it. The folder must
// already exist.
TestCa make_test_ca(const std::string& folder) {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* srv_key = EVP_EC_gen("P-256");
    X509* ca = _cert(ca_key, "Throw-away test CA", 1);
    X509_set_issuer_name(ca, X509_get_subject_name(ca));
    _ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    _ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    _ext(ca, ca, NID_subject_key_identifier, "hash");
    X509_sign(ca, ca_key, EVP_sha256());

    X509* srv = _cert(srv_key, "localhost", 2);
    X509_set_issuer_name(srv, X509_get_subject_name(ca));
    _ext(srv, ca, NID_basic_constraints, "CA:FALSE");
    _ext(srv, ca, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    _ext(srv, ca, NID_ext_key_usage, "serverAuth");
    _ext(srv, ca, NID_authority_key_identifier, "keyid");
    X509_sign(srv, ca_key, EVP_sha256());

    TestCa out{folder + "/ca.pem", {folder + "/server.pem", folder + "/server.key"}};
    _write(out.ca_file, ca, nullptr);
    _write(out.server.cert_file, srv, nullptr);
    _write(out.server.key_file, nullptr, srv_key);
    X509_free(ca);
    X509_free(srv);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(srv_key);
    return out;
}

}  // namespace tavelo::fixtures
