#include "server/http_login_item.h"

namespace tavelo::server {

nlohmann::json current_login_item_state() { return {{"supported", false}, {"enabled", false}}; }

nlohmann::json set_login_item(bool enabled) {
    return {{"ok", false}, {"error", "Start at login needs macOS or Windows."}};
}

}  // namespace tavelo::server
