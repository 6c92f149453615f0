// The login-item state the status page shows and switches (/api/login_item): this system's
// login item (loginitem/loginitem.h) for the user whose home folder is given. Any thread.
#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>

namespace tavelo::server {

// {"supported": bool, "enabled": bool}; both false when the state cannot be read.
nlohmann::json login_item_state(const std::filesystem::path& home);

// {"ok": true, "supported", "enabled"} with the new state, or {"ok": false, "error": text}.
nlohmann::json set_login_item(const std::filesystem::path& home, bool enabled);

}  // namespace tavelo::server
