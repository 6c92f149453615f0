// The library choice of the status page: which kind to load and where its library lives. Both
// routes switch synchronously, so the answer comes once the new library is loaded (or has
// failed, leaving the old one in place). A kind this build does not read is refused before
// anything is saved; the chosen kind is saved only once its library loaded.
#include <algorithm>
#include <filesystem>
#include <functional>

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

Json _refusal(const std::string& error) { return {{"ok", false}, {"error", error}}; }

// Switches to `kind` (its saved path applies); clears the boot error on success and runs
// `on_success` (which saves the choice).
Json _switch(Service& svc, const std::string& kind, const std::function<void()>& on_success = {}) {
    try {
        svc.switch_library(kind);
    } catch (const std::exception& e) {
        return _refusal(std::string("switch failed: ") + e.what());
    }
    svc.clear_boot_error();
    if (on_success) on_success();
    return {{"ok", true}, {"kind", kind}, {"switched", true}};
}

// Empty when the path may be saved for the kind, else the refusal.
std::string _path_problem(const library::KindDescriptor& kind, const std::string& path) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (st.type() == std::filesystem::file_type::regular) return {};
    if (kind.accepts_folder && st.type() == std::filesystem::file_type::directory) return {};
    if (!std::filesystem::exists(st)) return "that path doesn't exist";
    return "pick the library file itself, not a folder";
}

}  // namespace

Json handle_library_kind(Service& svc, const std::shared_ptr<Brain>& brain, const Json& body) {
    const std::string kind = _kind_arg(body);
    if (!svc.find_kind(kind)) return _refusal(kind_unavailable_message(kind, svc.kinds()));
    const auto available =
        brain ? brain->available_kinds() : detect_available_kinds(svc.settings(), {}, svc.kinds());
    if (std::find(available.begin(), available.end(), kind) == available.end())
        return _refusal("no " + kind + " library found on this machine");
    std::string unsaved;
    const auto save = [&] {
        try {
            update_config(svc.settings(), [&](Json& config) { config["library_kind"] = kind; });
        } catch (const SaveError& e) {
            unsaved = e.what();
        }
    };
    Json out;
    if (brain && brain->library_kind() == kind) {
        save();
        out = {{"ok", true}, {"kind", kind}, {"switched", false}};
    } else {
        out = _switch(svc, kind, save);
    }
    // The switch stands, but the choice is gone at the next start.
    if (!unsaved.empty()) out.update({{"ok", false}, {"saved", false}, {"error", unsaved}});
    return out;
}

Json handle_library_path(Service& svc, const std::shared_ptr<Brain>& brain, const Json& body) {
    std::string kind = _kind_arg(body);
    const library::KindDescriptor* k = svc.find_kind(kind);
    if (!k) return _refusal(kind_unavailable_message(kind, svc.kinds()));
    auto it = body.find("path");
    const std::string raw = it != body.end() && it->is_string() ? it->get<std::string>() : "";
    const std::string path(library::detail::trim(raw));
    // Another application's library goes to its own kind, which is then chosen: the file says
    // whose it is. A path no kind claims stays with the kind the DJ picked.
    bool other_kind = false;
    std::error_code ec;
    if (!path.empty() && std::filesystem::exists(path, ec) && !library::claims(*k, path))
        if (const auto* claimed = sources::claiming_kind(path, svc.kinds()); claimed) {
            k = claimed;
            kind = claimed->name;
            other_kind = true;
        }
    if (!path.empty()) {
        if (auto problem = _path_problem(*k, path); !problem.empty()) return _refusal(problem);
    }
    try {
        update_config(svc.settings(), [&](Json& config) {
            if (other_kind) config["library_kind"] = kind;
            if (!config.contains("library_paths") || !config["library_paths"].is_object())
                config["library_paths"] = Json::object();
            if (path.empty())
                config["library_paths"].erase(kind);
            else
                config["library_paths"][kind] = path;
        });
    } catch (const SaveError& e) {
        return {{"ok", false}, {"saved", false}, {"error", e.what()}};
    }
    if (!brain || brain->library_kind() == kind || other_kind) return _switch(svc, kind);
    return {{"ok", true}, {"kind", kind}, {"switched", false}};
}

}  // namespace tavelo::server
