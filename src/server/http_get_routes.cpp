/*
 * Answers the GET requests of the web pages: route_get compares the path and hands the request to
 * the function that builds the reply. Pages, status and the event stream work without a Brain,
 * while the routes past its null check read the library, the night's record or what is on air.
 * status_json has one shape with a Brain and another without, and both end with the same address
 * keys. Status and state replies carry an ETag, so a client that already holds the current text
 * gets a 304 with no body.
 */
#include <algorithm>
#include <string>

#include "library/unicode_text.h"
#include "server/brain.h"
#include "server/http_addresses.h"
#include "server/http_checks.h"
#include "server/http_routes.h"
#include "server/service.h"
#include "server/setlist.h"
#include "server/ui/home_screen.h"

namespace tavelo::server {
namespace {

// Falls back to an empty object when the setting is absent or has another type, so the page gets
// an object either way.
nlohmann::json _library_paths(const Settings& s) {
    const auto config = cached_config(s);
    auto it = config->find("library_paths");
    if (it == config->end() || !it->is_object()) return nlohmann::json::object();
    return *it;
}

// The keys the status page needs in both modes. The addresses carry the LAN key only for this
// computer, which shows them (and the QR code) to the DJ.
void _add_addresses(const Service& svc, bool local, nlohmann::json& out) {
    // The list must hold at least one address, since front() on an empty one is undefined.
    const auto ips = lan_ips();
    const std::string& ip = ips.front();
    const std::string key = local ? svc.lan_key() : std::string();
    out["phone_url"] = phone_url(ip, svc.port(), key);
    // Several networks and no route to tell them apart: the page lists them all (the QR code
    // is the first's).
    auto urls = nlohmann::json::array();
    for (const auto& each : ips) urls.push_back(phone_url(each, svc.port(), key));
    out["phone_urls"] = std::move(urls);
    out["overlay_url"] = overlay_url(svc.settings().DEVICE, ip, svc.port(), key);
    out["device"] = svc.settings().DEVICE;
    out["running_in"] = svc.running_in();
    out["library_paths"] = _library_paths(svc.settings());
}

std::string _overlay_page(const Service& svc) {
    const std::string anim = svc.settings().DEVICE == "tablet" ? "fade" : "slide";
    std::string page = svc.pages().overlay;
    const std::string placeholder = OVERLAY_PLACEHOLDER;
    // The search resumes behind the inserted word, so the replacement is never scanned again and
    // the loop ends even if that word contained the placeholder.
    for (auto at = page.find(placeholder); at != std::string::npos;
         at = page.find(placeholder, at + anim.size()))
        page.replace(at, placeholder.size(), anim);
    return page;
}

Reply _nowplaying(const Brain& brain) {
    auto on_air = brain.on_air();
    nlohmann::json out = {{"playing", on_air.has_value()}};
    // update() merges the track's fields in beside "playing"; with nothing on air the reply is
    // just {"playing": false}.
    if (on_air) out.update(*on_air);
    return json_reply(out);
}

Reply _nowplaying_txt(const Brain& brain) {
    auto on_air = brain.on_air();
    std::string line;
    if (on_air) {
        // A field that is absent or not a string counts as empty, so a track with only the title
        // "Intro" reads " - Intro". With nothing on air the whole line stays empty.
        auto text = [&](const char* key) {
            auto it = on_air->find(key);
            return it != on_air->end() && it->is_string() ? it->get<std::string>() : std::string{};
        };
        line = text("artist") + " - " + text("title");
    }
    return text_reply(200, line, TEXT_UTF8_TYPE);
}

Reply _plans(Brain& brain) {
    auto plans = brain.plan_list();
    // A failed listing still answers with JSON: ok false, an empty array and the error text, so
    // the page can read the same three keys in both cases.
    const std::string error = plans ? std::string() : plans.error();
    return json_reply({{"ok", plans.ok()},
                       {"plans", plans ? std::move(*plans) : nlohmann::json::array()},
                       {"error", error}});
}

// Counts characters of UTF-8 text by skipping continuation bytes, which have the form 10xxxxxx.
// For "é" (C3 A9), C3 is counted and A9 is not, giving 1 where size() gives 2.
std::size_t _code_points(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

Reply get_setlist(const Brain& brain, std::string_view extension) {
    const double now = brain.clock().now();
    const auto night = brain.night();
    // A Brain replaced by a switch records no more; its requests get an empty night.
    const SetList list = night ? night->snapshot(now).list : NightRecord(now, 0).snapshot(now).list;
    // "json" is answered before the lookup because it has its own writer; an extension that
    // setlist_format doesn't know ends in the 404 below.
    if (extension == "json") return json_reply(setlist_json(list));
    const SetListFormat* form = setlist_format(extension);
    if (!form) return not_found();
    Reply r = text_reply(200, form->write(list), form->content_type);
    r.headers.emplace_back("Content-Disposition",
                           std::string(form->inline_view ? "inline" : "attachment") +
                               "; filename=\"" + setlist_file_name(list, extension) + "\"");
    return r;
}

Reply get_qr(const Service& svc) {
    auto svg = qr_svg(phone_url(lan_ip(), svc.port(), svc.lan_key()));
    if (!svg) return text_reply(404, "", SVG_TYPE);
    return text_reply(200, *svg, SVG_TYPE);
}

namespace {

// Every kind this build reads, in order, for the pages' kind names and choices: name,
// display_name, found (in `available`, or in use), network (offered without a probe) and
// library_file (what the DJ points the page at). The kind in use adds what was read: path (null
// when the library has no file), tracks and loaded_at (seconds since the epoch).
nlohmann::json _kinds_json(const Service& svc, const std::vector<std::string>& available,
                           const Brain* loaded = nullptr) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto* k : svc.kinds()) {
        // Without a Brain no kind is in use, so `found` then rests on `available` alone and the
        // path, tracks and loaded_at keys are left out.
        const bool in_use = loaded && loaded->library_kind() == k->name;
        const bool found =
            in_use || std::find(available.begin(), available.end(), k->name) != available.end();
        nlohmann::json j = {{"name", k->name},
                            {"display_name", k->display_name},
                            {"found", found},
                            {"network", k->always_offered},
                            {"library_file", k->library_file}};
        if (in_use) {
            j["path"] = loaded->db_path() ? nlohmann::json(*loaded->db_path()) : nlohmann::json();
            j["tracks"] = loaded->lib().all_tracks().size();
            j["loaded_at"] = loaded->started_at();
        }
        out.push_back(std::move(j));
    }
    return out;
}

}  // namespace

Reply get_status(Service& svc, const std::shared_ptr<Brain>& brain, const RequestView& req) {
    const bool local = from_this_computer(req.remote_addr);
    // The body is passed as a function, leaving it to status_text when to build it. `local` goes
    // along because the text differs by it: only the local one has the LAN key in its addresses,
    // so one must not be served in place of the other.
    auto text =
        svc.status_text(brain, local, [&] { return status_json(svc, brain, local).dump(); });
    return status_reply(*text, req);
}

Reply status_reply(const StatusText& text, const RequestView& req) {
    // The tags are compared as whole strings; any other header value gets the full body. The 304
    // repeats the ETag.
    if (req.if_none_match && *req.if_none_match == text.etag)
        return Reply{304, JSON_TYPE, {}, false, {{"ETag", text.etag}}};
    return Reply{200, JSON_TYPE, text.body, false, {{"ETag", text.etag}}};
}

nlohmann::json status_json(Service& svc, const std::shared_ptr<Brain>& brain, bool local) {
    nlohmann::json out;
    if (brain) {
        out = brain->status_summary();
        out["available_kinds"] = brain->available_kinds();
        out["kinds"] = _kinds_json(svc, brain->available_kinds(), brain.get());
        out["library_path"] =
            brain->db_path() ? nlohmann::json(*brain->db_path()) : nlohmann::json();
        // The status page shows the recent log too, not only diagnostics.
        out["recent_log"] = brain->recent_log();
    } else {
        auto failed = svc.boot_failed_kind();
        // With no Brain to ask, the version comes from a default-constructed BrainOptions, and
        // library_kind is an explicit null so that the key still exists.
        out = {{"no_library", true},
               {"boot_error", svc.boot_error()},
               {"boot_failed_kind", failed ? nlohmann::json(*failed) : nlohmann::json(nullptr)},
               {"library_kind", nullptr},
               {"version", BrainOptions{}.version}};
        const auto available =
            available_kinds_for_status(svc.settings(), svc.clock(), svc.kinds_cache(), svc.kinds());
        out["available_kinds"] = available;
        out["kinds"] = _kinds_json(svc, available);
    }
    // Has to come after the branches, as each of them assigns `out` as a whole and would wipe keys
    // added earlier.
    _add_addresses(svc, local, out);
    return out;
}

Reply state_reply(const Brain::StateText& text, const RequestView& req) {
    if (req.if_none_match && *req.if_none_match == text.etag)
        return Reply{304, JSON_TYPE, {}, false, {{"ETag", text.etag}}};
    return Reply{200, JSON_TYPE, text.body, false, {{"ETag", text.etag}}};
}

Reply get_search(const Brain& brain, const RequestView& req) {
    // The query is trimmed and lowercased once here, and each track's text is lowercased the same
    // way below, so case doesn't matter in the match.
    const std::string q =
        library::detail::to_lower(library::detail::trim(query_value(req, "q").value_or("")));
    nlohmann::json hits = nlohmann::json::array();
    // The minimum is measured in characters, not bytes, so one accented letter doesn't pass for
    // two. A missing or too short query yields an empty array, not an error.
    if (_code_points(q) < SEARCH_MIN_CHARS) return json_reply(hits);
    for (const auto& t : brain.lib().all_tracks()) {
        if (t->is_missing) continue;
        // Artist and title are searched as one string, so a query may span both: "echo night"
        // finds artist "Blue Echo" with title "Night Run".
        if (library::detail::to_lower(t->artist + " " + t->title).find(q) == std::string::npos)
            continue;
        auto j = track_json(*t);
        auto rating = brain.rating_of(t->id);
        j["rating"] = rating ? nlohmann::json(*rating) : nlohmann::json(nullptr);
        hits.push_back(std::move(j));
        // Ends the scan at the limit, so the hits are the first matches in the order of
        // all_tracks(), with no ranking.
        if (hits.size() >= SEARCH_LIMIT) break;
    }
    return json_reply(hits);
}

// The order of the checks matters: a route placed above the `!brain` line must cope with a null
// Brain, while those below dereference it freely.
Reply route_get(Service& svc, const std::shared_ptr<Brain>& brain, const RequestView& req) {
    const std::string& p = req.path;
    if (p == "/status") return text_reply(200, svc.pages().status, HTML_TYPE);
    if (p == "/api/qr.svg") return get_qr(svc);
    if (p == "/icon.svg") return text_reply(200, APP_ICON_SVG, SVG_TYPE);
    if (p == "/manifest.webmanifest") return text_reply(200, APP_MANIFEST, MANIFEST_TYPE);
    if (p == "/api/status") return get_status(svc, brain, req);
    // Without a Brain the first event reports version 0. The retry field asks the browser to wait
    // 3000 ms before reconnecting, and the blank line at the end completes the event.
    if (p == "/api/events") {
        // An event per change of state follows on this connection; the first says where it stands.
        Reply r{200, "text/event-stream",
                "retry: 3000\ndata: {\"version\": " +
                    std::to_string(brain ? brain->state_version() : 0) + "}\n\n"};
        r.event_stream = true;
        return r;
    }
    if (!brain) return no_library();
    if (p == "/") return text_reply(200, svc.pages().phone, HTML_TYPE);
    if (p == "/overlay") return text_reply(200, _overlay_page(svc), HTML_TYPE);
    if (p == "/api/nowplaying") return _nowplaying(*brain);
    if (p == "/nowplaying.txt") return _nowplaying_txt(*brain);
    if (p == "/api/state") return state_reply(*brain->state_text(), req);
    if (p == "/api/plans") return _plans(*brain);
    if (p == "/api/search") return get_search(*brain, req);
    // What follows the prefix is taken as the extension, so a path ending in "csv" right after it
    // asks for "csv". The temporary string outlives the call, which keeps the string_view
    // parameter valid.
    if (p.starts_with(SETLIST_ROUTE)) return get_setlist(*brain, p.substr(SETLIST_ROUTE.size()));
    return not_found();
}

}  // namespace tavelo::server
