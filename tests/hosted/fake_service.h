// A fake hosted service (or request page) on a free loopback port, for the hosted clients' tests.
// It records every request it was sent (gzip bodies decoded) and answers through a handler the
// test sets; it can be made slow, taken down (nothing listens) and brought back on the same
// port, and it can serve HTTPS with a certificate the test made.
#pragma once
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace tavelo::fixtures {

struct Received {
    std::string method;
    std::string path;
    std::map<std::string, std::string> query;  // decoded values
    std::string raw_target;                    // path and query as sent
    std::map<std::string, std::string> headers;
    std::string body;  // decoded
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

struct TlsFiles {
    std::string cert_file;  // server certificate chain (PEM)
    std::string key_file;
};

class FakeService {
  public:
    using Handler = std::function<std::pair<int, std::string>(const Received&)>;

    explicit FakeService(std::optional<TlsFiles> tls = std::nullopt);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    int port() const { return _port; }
    // "http://127.0.0.1:<port>" (or https://localhost:<port> when serving TLS).
    std::string url() const;

    // Default: status 200 with {"ok": true}.
    void set_handler(Handler h);
    void set_delay(double seconds);  // every answer waits this long (interrupted at teardown)
    void down();                     // stop listening; connections are refused
    void up();                       // listen again on the same port

    std::vector<Received> received() const;
    std::vector<Received> received(const std::string& path) const;
    void clear();
    // Waits (real time, up to `seconds`) until `pred` holds over what was received.
    bool wait_until(const std::function<bool(const std::vector<Received>&)>& pred,
                    double seconds = 10.0) const;

  private:
    void _start(int port);
    void _stop();

    std::optional<TlsFiles> _tls;
    std::unique_ptr<httplib::Server> _server;
    std::thread _thread;
    int _port = 0;

    mutable std::mutex _m;
    mutable std::condition_variable _cv;
    std::vector<Received> _received;
    Handler _handler;
    double _delay = 0.0;
    bool _closing = false;
};

// A throw-away certificate authority and a server certificate it signed for 127.0.0.1 and
// localhost, written as PEM files into `folder`.
struct TestCa {
    std::string ca_file;
    TlsFiles server;
};
TestCa make_test_ca(const std::string& folder);

}  // namespace tavelo::fixtures
