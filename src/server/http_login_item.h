// The login-item state the status page shows and switches (/api/login_item). Starting at login
// is offered only where the desktop shell has a login item; until then the state reads as not
// supported and switching answers that it is not supported. Any thread.
#pragma once
#include <nlohmann/json.hpp>

namespace tavelo::server {

// {"supported": bool, "enabled": bool}; both false when the state cannot be read.
nlohmann::json current_login_item_state();

// {"ok": true, "supported", "enabled"} with the new state, or {"ok": false, "error": text}.
nlohmann::json set_login_item(bool enabled);

}  // namespace tavelo::server
