// The library choice of the status page: which kind to load and where its library lives. Both
// routes save the choice first and then switch synchronously, so the answer comes once the new
// library is loaded (or has failed, leaving the old one in place).
#include <filesystem>

#include "library/unicode_text.h"
#include "server/brain.h"
#include "server/http_routes.h"
#include "server/service.h"

namespace tavelo::server {
namespace {

using Json = nlohmann::json;

std::string _kind_arg(const Json& body) {
    auto it = body.find("kind");
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// Switches to `kind` (its saved path applies); clears the boot error on success.
Json _switch(Service& svc, const std::string& kind) {
    try {
        svc.switch_library(kind);
    } catch (const std::exception& e) {
        return {{"ok", false}, {"error", std::string("switch failed: ") + e.what()}};
    }
    svc.clear_boot_error();
    return {{"ok", true}, {"kind", kind}, {"switched", true}};
}

// Empty when the path may be saved for the kind, else the refusal.
std::string _path_problem(const std::string& kind, const std::string& path) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (st.type() == std::filesystem::file_type::regular) return {};
    const bool folders_ok = kind == "virtualdj" || kind == "engine";
    if (folders_ok && st.type() == std::filesystem::file_type::directory) return {};
    if (!std::filesystem::exists(st)) return "that path doesn't exist";
    return "pick the library file itself, not a folder";
}

}  // namespace

Json _handle_library_kind(Service& svc, const std::shared_ptr<Brain>& brain, const Json& body) {
    const std::string kind = _kind_arg(body);
    if (!is_library_kind(kind)) return {{"ok", false}, {"error", "unknown library kind"}};
    const auto available =
        brain ? brain->available_kinds : _detect_available_kinds(svc.settings(), {}, svc.probes());
    if (std::find(available.begin(), available.end(), kind) == available.end())
        return {{"ok", false}, {"error", "no " + kind + " library found on this machine"}};
    update_config(svc.settings(), [&](Json& config) { config["library_kind"] = kind; });
    if (brain && brain->library_kind == kind) return {{"ok", true}, {"kind", kind}, {"switched", false}};
    return _switch(svc, kind);
}

Json _handle_library_path(Service& svc, const std::shared_ptr<Brain>& brain, const Json& body) {
    const std::string kind = _kind_arg(body);
    if (!is_library_kind(kind)) return {{"ok", false}, {"error", "unknown library kind"}};
    auto it = body.find("path");
    const std::string raw = it != body.end() && it->is_string() ? it->get<std::string>() : "";
    const std::string path(library::detail::trim(raw));
    if (!path.empty()) {
        if (auto problem = _path_problem(kind, path); !problem.empty())
            return {{"ok", false}, {"error", problem}};
    }
    update_config(svc.settings(), [&](Json& config) {
        if (!config.contains("library_paths") || !config["library_paths"].is_object())
            config["library_paths"] = Json::object();
        if (path.empty())
            config["library_paths"].erase(kind);
        else
            config["library_paths"][kind] = path;
    });
    if (!brain || brain->library_kind == kind) return _switch(svc, kind);
    return {{"ok", true}, {"kind", kind}, {"switched", false}};
}

}  // namespace tavelo::server
