/*
 * Checks that the libraries and page files can be used, then starts the real service on loopback
 * over a generated library and fetches four paths from it. Each outcome becomes one line, and a
 * failure sets a flag without stopping the later stages. The lines are printed, then saved as a
 * report, and the flag decides between exit code 0 and 1.
 */
#include "desktop/selftest.h"

#include <curl/curl.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <libnotify/notify.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <taglib/taglib.h>
#include <webkit2/webkit2.h>
#include <zlib.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <qrcodegen.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "server/service.h"
#include "server/settings.h"
#include "sources/serato/demo_library.h"

namespace tavelo::desktop {
namespace {

struct Component {
    const char* name;
    std::function<std::string()> check;  // what was found; throws when it is not usable
};

std::string _ssl_backend() {
    const auto* info = curl_version_info(CURLVERSION_NOW);
    if (!info->ssl_version) throw std::runtime_error("libcurl was built without TLS");
    return std::string("libcurl ") + info->version + " with " + info->ssl_version;
}

// Returns the first bundle that exists, as its location differs between Linux distributions.
std::string _trust_store() {
    for (const char* p : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                          "/etc/ssl/cert.pem"})
        if (std::filesystem::is_regular_file(p)) return p;
    throw std::runtime_error("no system certificate bundle was found");
}

std::string _aes() {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    // The outcome is kept before both handles are freed, so the throw below leaks neither; the
    // free functions accept null.
    const bool ok = c && md;
    EVP_CIPHER_free(c);
    EVP_MD_free(md);
    if (!ok) throw std::runtime_error("AES-256-CBC or SHA-512 is not available");
    return "libcrypto AES-256-CBC, HMAC-SHA512, PBKDF2";
}

std::string _qr() {
    // Encodes a real address. Its 21 bytes exceed the 17 that a version 1 code holds at level LOW,
    // so version 2 is used and getSize() gives 25 modules per side.
    auto qr = qrcodegen::QrCode::encodeText("http://127.0.0.1:7777", qrcodegen::QrCode::Ecc::LOW);
    return "qrcodegen, " + std::to_string(qr.getSize()) + " modules";
}

const std::vector<Component>& _components() {
    static const std::vector<Component> list = {
        {"SQLite", [] { return std::string("SQLite ") + sqlite3_libversion(); }},
        {"zlib", [] { return std::string("zlib ") + zlibVersion(); }},
        {"rekordbox database decryption", _aes},
        {"HTTPS client", _ssl_backend},
        {"root certificates", _trust_store},
        {"QR code generator", _qr},
        {"audio tag reader",
         [] {
             // These are header macros, so they name the version compiled against, while the GTK
             // and WebKitGTK calls report the libraries loaded.
             return "TagLib " + std::to_string(TAGLIB_MAJOR_VERSION) + "." +
                    std::to_string(TAGLIB_MINOR_VERSION);
         }},
        {"window toolkit",
         [] {
             return "GTK " + std::to_string(gtk_get_major_version()) + "." +
                    std::to_string(gtk_get_minor_version()) + ", WebKitGTK " +
                    std::to_string(webkit_get_major_version()) + "." +
                    std::to_string(webkit_get_minor_version());
         }},
        {"desktop notices", [] { return std::string("libnotify"); }},
        {"pages",
         [] {
             // The loaded pages are dropped; what counts is whether loading throws.
             server::load_pages(server::default_ui_dir());
             return server::default_ui_dir().string();
         }},
    };
    return list;
}

std::string _type(const std::exception& e) { return server::failure_type_name(e); }

}  // namespace

int run_selftest(const std::string& version) {
    std::vector<std::string> lines;
    bool failed = false;
    lines.push_back("tavelo " + version + " self-test");
    for (const auto& c : _components()) {
        // The try sits inside the loop, so one failing component adds its FAIL line and the rest
        // are still checked.
        try {
            lines.push_back("ok   " + std::string(c.name) + ": " + c.check());
        } catch (const std::exception& e) {
            lines.push_back("FAIL import " + std::string(c.name) + ": " + _type(e) + ": " +
                            e.what());
            failed = true;
        }
    }
    // No hosted service, no network kind, a free loopback port.
    server::Settings s;
    try {
        // An argument count of 1 passes just a program name, so this run's own command line has no
        // say. If loading throws, s keeps its defaults.
        auto parsed = server::load_settings(1, std::vector<const char*>{"tavelo"}.data());
        s = parsed.settings;
    } catch (const std::exception&) {
    }
    s.HOST_URL.clear();
    s.HOST_SECRET.clear();
    s.REMOTE_URL.clear();
    s.REMOTE_SECRET.clear();
    s.MANIFEST_URL.clear();
    s.PORT = 0;
    s.LIBRARY_KIND = "serato";
    // A small generated library in a folder of its own, so the test needs no DJ software and
    // leaves the user's own files alone.
    const std::filesystem::path report = server::home_data_folder(s) / "selftest.txt";
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array. On
    // success tmp points into it, so tmpl has to outlive tmp.
    char tmpl[] = "/tmp/tavelo-selftest-XXXXXX";
    const char* tmp = mkdtemp(tmpl);
    try {
        // Thrown inside the try so that a missing folder ends up as a FAIL line in the report.
        if (!tmp) throw std::runtime_error("could not make a temporary folder");
        const std::filesystem::path dir = tmp;
        serato::write_demo_library(dir / "master.sqlite", 200, 1);
        // The report path was computed before this change, so it does not move into the temporary
        // folder that is deleted below.
        s.HOME = dir;
        s.CONFIG_PATH = dir / "config.json";
        server::ServiceOptions opts;
        opts.bind_host = "127.0.0.1";
        opts.store_path = dir / "tavelo.db";
        server::Service svc(s, server::load_pages(server::default_ui_dir()), opts);
        svc.start((dir / "master.sqlite").string());
        // With PORT at 0 the number is not known beforehand, so the client asks the started
        // service for it.
        httplib::Client cli("127.0.0.1", svc.port());
        cli.set_read_timeout(20, 0);
        cli.set_connection_timeout(20, 0);
        for (const char* path : {"/api/status", "/", "/overlay", "/status"}) {
            auto res = cli.Get(path);
            if (!res) {
                lines.push_back(std::string("FAIL GET ") + path + ": " +
                                httplib::to_string(res.error()));
                // No HTTP reply arrived at all, so the line carries the transport error instead of
                // a status.
                failed = true;
            } else if (res->status != 200 || res->body.empty()) {
                // An empty body fails even with a good status, so this line can read "FAIL GET
                // /overlay: status 200".
                lines.push_back(std::string("FAIL GET ") + path + ": status " +
                                std::to_string(res->status));
                failed = true;
            } else {
                lines.push_back(std::string("ok   GET ") + path);
            }
        }
        svc.stop();
    } catch (const std::exception& e) {
        lines.push_back("FAIL server.start(): " + _type(e) + ": " + e.what());
        failed = true;
    }
    // The service is a local of the try block, so it is already destroyed here, even after an
    // exception, and no longer uses the folder being removed. A failed removal does not affect the
    // result.
    if (tmp) {
        std::error_code ec;
        std::filesystem::remove_all(tmp, ec);
    }
    lines.push_back(std::string("SELFTEST ") + (failed ? "FAILED" : "PASSED"));
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    std::cout << text << std::flush;
    // The result is already on the console, so a report that cannot be written changes neither the
    // output nor the exit code.
    try {
        core::write_file_atomic(report, text);
    } catch (const std::exception&) {
    }
    return failed ? 1 : 0;
}

}  // namespace tavelo::desktop
