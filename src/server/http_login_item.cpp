/*
 * Reads and switches the login item for a home folder and turns the outcome into JSON, so a
 * std::exception raised on the way becomes part of the answer instead of reaching the route.
 */
#include "server/http_login_item.h"

#include "loginitem/loginitem.h"

namespace tavelo::server {

nlohmann::json login_item_state(const std::filesystem::path& home) {
    try {
        auto item = loginitem::login_item(home);
        return {{"supported", item->supported()}, {"enabled", item->is_enabled()}};
    } catch (const std::exception&) {
        return {{"supported", false}, {"enabled", false}};
    }
}

nlohmann::json set_login_item(const std::filesystem::path& home, bool enabled) {
    try {
        auto item = loginitem::login_item(home);
        if (enabled)
            item->enable();
        else
            item->disable();
        // The state is read back after the switch, so the answer reports what the item says now,
        // not what was asked for.
        return {{"ok", true}, {"supported", item->supported()}, {"enabled", item->is_enabled()}};
    } catch (const std::exception& e) {
        return {{"ok", false}, {"error", e.what()}};
    }
}

}  // namespace tavelo::server
