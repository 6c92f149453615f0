#include <pthread.h>

#include <thread>

#include "core/log.h"
#include "hosted/hostclient.h"
#include "hosted/remote.h"
#include "server/brain.h"
#include "server/http_diagnostics.h"
#include "server/http_login_item.h"
#include "server/http_routes.h"
#include "server/request_follower.h"
#include "server/service.h"

namespace tavelo::server {
namespace {

using Json = nlohmann::json;

// A key of the body, null when missing (the pages send null and "missing" alike).
const Json& _arg(const Json& body, const char* key) {
    static const Json null_value;
    auto it = body.find(key);
    return it == body.end() ? null_value : *it;
}

// JSON truthiness, as the pages mean it: false, 0, "", null, [] and {} are false.
bool _truthy(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get<std::string>().empty();
    return !v.empty();
}

// A text argument: strings as they are, other values as their JSON text, null as empty.
std::string _text(const Json& v) {
    if (v.is_null()) return {};
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

// The answer is the state text composed afresh, which also publishes it to the event streams
// when the change made a difference.
Reply _snapshot(const Brain& brain) { return Reply{200, JSON_TYPE, brain.state_text(true)->body}; }

Reply _snapshot(const Brain& brain, Json extra) {
    Json out = brain.snapshot();
    out.update(extra);
    return json_reply(out);
}

Reply _pick(Brain& brain, const Json& body) {
    if (auto id = brain.local_id(_arg(body, "id"))) brain.set_current(*id, "manual");
    return _snapshot(brain);
}

// A change that applied but could not be saved answers 500 with the snapshot, "saved": false and
// the reason, so the page can show both the new state and that it will not survive a restart.
Reply _unsaved(const Brain& brain, const std::string& error) {
    Json out = brain.snapshot();
    out.update({{"ok", false}, {"saved", false}, {"error", error}});
    return json_reply(out, 500);
}

Reply _rate(Brain& brain, const Json& body) {
    if (auto id = brain.local_id(_arg(body, "id")))
        if (auto saved = brain.rate(*id, _text(_arg(body, "verdict"))); !saved)
            return _unsaved(brain, saved.error());
    return _snapshot(brain);
}

// `id` must be a whole number (default 0): a request id from the request page.
Reply _request(Brain& brain, const Json& body) {
    const Json& id = _arg(body, "id");
    if (!id.is_null() && !id.is_number_integer()) return bad_request();
    const std::int64_t request_id = id.is_null() ? 0 : id.get<std::int64_t>();
    const Json& action = _arg(body, "action");
    if (!action.is_null() && _text(action) == "play") {
        if (auto local = brain.by_track_id(_text(_arg(body, "track_id")));
            local && brain.lib().find(*local))
            brain.set_current(*local, "manual");
        brain.clear_request(request_id, "played");
    } else {
        brain.clear_request(request_id, "dismissed");
    }
    return _snapshot(brain);
}

Reply _requests_open(Brain& brain, const Json& body) {
    const Json& open = _arg(body, "open");
    const bool value = open.is_null() ? true : _truthy(open);
    brain.set_requests_open(value);
    {
        auto& state = requests_state();
        core::MutexLock g(state.m);
        state.local_at = brain.clock().now();
    }
    if (auto remote = brain.remote_link())
        _to_request_page([remote, value] { remote->set_open(value); });
    return _snapshot(brain);
}

Reply _controls(Brain& brain, const Json& body) {
    const Json& lean = _arg(body, "lean");
    const Json& lift = _arg(body, "lift");
    const Json& crate = _arg(body, "crate");
    const auto saved = brain.set_controls(
        lean.is_null() ? std::nullopt : std::optional<Json>(lean),
        lift.is_null() ? std::nullopt : std::optional<bool>(_truthy(lift)),
        crate.is_null() ? std::nullopt : std::optional<std::string>(_text(crate)));
    if (!saved) return _unsaved(brain, saved.error());
    return _snapshot(brain);
}

Reply _diagnostics(Service& svc, const Brain& brain) {
    try {
        auto path = write_diagnostics(brain, svc.settings(), svc.clock());
        return json_reply({{"ok", true}, {"path", path.string()}});
    } catch (const std::exception& e) {
        // Not written: a failed save, answered like every other save that failed.
        return json_reply({{"ok", false}, {"error", e.what()}}, 500);
    }
}

// The note is cut to its first SUPPORT_NOTE_MAX_CHARS characters (whole UTF-8 sequences).
std::string _cut_note(const std::string& note) {
    std::size_t chars = 0, i = 0;
    for (; i < note.size(); ++i) {
        if ((static_cast<unsigned char>(note[i]) & 0xC0) == 0x80) continue;
        if (chars++ == SUPPORT_NOTE_MAX_CHARS) break;
    }
    return note.substr(0, i);
}

Reply _support(Service& svc, const Brain& brain, const Json& body) {
    auto host = brain.host_link();
    if (!host || !host->enabled())
        return json_reply({{"ok", false}, {"reference", nullptr}, {"error", SUPPORT_NEEDS_HOST}});
    const auto sent = host->send_support(_cut_note(_text(_arg(body, "note"))),
                                         collect_diagnostics(brain, svc.settings()));
    const std::string reference = sent ? *sent : std::string();
    return json_reply(
        {{"ok", !reference.empty()}, {"reference", reference}, {"error", sent.error()}});
}

// Only addresses on the hosted service are opened, so a page cannot make this computer open
// anything else.
Reply _open_url(Service& svc, const Json& body) {
    const auto& s = svc.settings();
    const std::string url = _text(_arg(body, "url"));
    if (s.OPEN_URL_HOOK && !s.HOST_URL.empty() && url.starts_with(s.HOST_URL + "/")) {
        s.OPEN_URL_HOOK(url);
        return json_reply({{"ok", true}});
    }
    return json_reply({{"ok", false}});
}

// The hook runs on its own thread after the answer is on its way.
Reply _quit(Service& svc) {
    auto hook = svc.settings().QUIT_HOOK;
    if (!hook) return json_reply({{"ok", false}, {"error", "quit from the menu bar or tray"}});
    std::thread([hook] {
        pthread_setname_np(pthread_self(), "quit");
        try {
            hook();
        } catch (const std::exception& e) {
            core::log_line(std::string("  (quit failed: ") + e.what() + ")");
        }
    }).detach();
    return json_reply({{"ok", true}});
}

Reply _login_item(Service& svc, const Json& body) {
    return json_reply(set_login_item(home_folder(svc.settings()), _truthy(_arg(body, "enabled"))));
}

}  // namespace

Reply route_post(Service& svc, const std::shared_ptr<Brain>& brain, const RequestView& req,
                 const Json& body) {
    const std::string& p = req.path;
    if (p == "/api/library_kind") return json_reply(handle_library_kind(svc, brain, body));
    if (p == "/api/library_path") return json_reply(handle_library_path(svc, brain, body));
    if (!brain) return no_library();
    Brain& b = *brain;
    if (p == "/api/pick") return _pick(b, body);
    if (p == "/api/rate") return _rate(b, body);
    if (p == "/api/request") return _request(b, body);
    if (p == "/api/requests_open") return _requests_open(b, body);
    if (p == "/api/reset") return b.reset(), _snapshot(b);
    if (p == "/api/plan/load") {
        const auto loaded = b.load_plan(_arg(body, "id"));
        return _snapshot(b, {{"plan_error", loaded ? std::string() : loaded.error()}});
    }
    if (p == "/api/plan/clear") return b.clear_plan(), _snapshot(b);
    if (p == "/api/plan/replan") {
        const auto replanned = b.replan();
        return _snapshot(b, {{"plan_error", replanned ? std::string() : replanned.error()}});
    }
    if (p == "/api/controls") return _controls(b, body);
    if (p == "/api/login_item") return _login_item(svc, body);
    if (p == "/api/diagnostics") return _diagnostics(svc, b);
    if (p == "/api/support") return _support(svc, b, body);
    if (p == "/api/open_url") return _open_url(svc, body);
    if (p == "/api/quit") return _quit(svc);
    return not_found();
}

}  // namespace tavelo::server
