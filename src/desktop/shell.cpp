// The desktop shell on GTK 3: the window (WebKitGTK), the tray icon (Ayatana AppIndicator),
// notices (libnotify) and the quit. Service work runs on its own threads; anything that touches
// GTK is handed to the main loop with g_idle_add.
#include "desktop/shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/atomic_file.h"
#include "core/log.h"
#include "core/program_help.h"
#include "core/stop_event.h"
#include "core/version.h"
#include "desktop/desktop_log.h"
#include "desktop/selftest.h"
#include "desktop/tray_image.h"
#include "hosted/updater.h"
#include "loginitem/loginitem.h"
#include "server/http_addresses.h"
#include "server/http_diagnostics.h"
#include "server/service.h"
#include "server/setlist.h"
#include "server/settings.h"
#include "sources/kinds.h"

namespace tavelo::desktop {
namespace {

namespace fs = std::filesystem;
using core::log_line;

// Stays on screen from make_window until wait_for_boot loads the status page. Its style is inline
// because nothing can be fetched from the service yet.
const char* const LOADING_HTML = R"(<!doctype html><html><head><meta charset="utf-8">
<style>html,body{height:100%;margin:0}body{display:flex;align-items:center;justify-content:center;
background:#141210;color:#F2EFE9;font-family:system-ui,-apple-system,"Segoe UI",sans-serif}
.box{padding:24px;text-align:center}.a{font-size:14px}.b{margin-top:8px;color:#8A8378;font-size:12.5px}
</style></head><body><div class="box"><div class="a">Loading your library&hellip;</div>
<div class="b">This can take longer than usual if your DJ software is busy.</div></div></body></html>)";

// Installed before any page script runs: window.taveloDesktop.browse_for_library(kind) answers a
// promise of the chosen path (null when cancelled).
const char* const BRIDGE_JS = R"(
(function () {
  let next = 0;
  const pending = {};
  window.__taveloDesktopAnswer = function (id, path) {
    const resolve = pending[id];
    delete pending[id];
    if (resolve) resolve(path);
  };
  window.taveloDesktop = {
    browse_for_library: function (kind) {
      return new Promise(function (resolve) {
        const id = ++next;
        pending[id] = resolve;
        window.webkit.messageHandlers.taveloBrowse.postMessage(
            JSON.stringify({ id: id, kind: String(kind || "") }));
      });
    },
  };
})();)";

// Carries the result of service start-up from the boot thread to the main loop. The fields are
// filled together under m, and wait_for_boot reads them by polling rather than waiting.
struct Boot {
    std::mutex m;
    // False means start-up is still running. Once true, error tells the outcome: empty for
    // success, otherwise the text shown to the user.
    bool booted = false;
    std::shared_ptr<server::Brain> brain;
    std::string error;
};

// State of the running desktop program. It lives on the stack of desktop_main and is reached from
// GTK callbacks through SHELL and from the worker threads by reference, so those threads that are
// joined are joined before it goes away.
struct Shell {
    server::Settings settings;
    // Library file named on the command line. Without one this stays empty and is handed to the
    // service like that.
    std::optional<std::string> path;
    std::optional<std::string> check_window_file;  // --check-window FILE
    std::unique_ptr<server::Service> service;
    Boot boot;
    // The boot thread itself assigns updater_thread, so boot_thread has to be joined before
    // updater_thread is looked at.
    std::thread boot_thread, updater_thread;
    core::StopEvent updater_stop;
    hosted::UpdateSettings update;

    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    AppIndicator* indicator = nullptr;
    // Stays null when there is no tray, which show_update_in_tray takes as nothing to do.
    GtkWidget* update_item = nullptr;
    fs::path icon_folder;
    // Last state given to the indicator. It starts empty, so the first refresh_tray call always
    // sets an icon and tooltip.
    std::string tray_shown;
    std::string tray_update;  // the version the tray menu offers
    // Set as the last part of building the tray. While it is false, closing the window quits the
    // program, because no icon could bring a hidden window back.
    bool tray_ok = false;
    bool page_loaded = false;
    // Set once by quit and never cleared. It guards against a second quit and ends the tray
    // refresh timer.
    bool quitting = false;
    int exit_code = 0;
};

// The GTK callbacks here receive no user data for the shell and use this pointer instead.
// desktop_main sets it before the window and tray are made and clears it once the main loop and
// the joined threads have ended.
Shell* SHELL = nullptr;

// Needs a service that has started, as wait_for_boot ensures. on_load_changed recognises the page
// by the text /status, so the two must change together.
std::string status_url(const Shell& s) {
    return "http://localhost:" + std::to_string(s.service->port()) + "/status";
}

// Prefers the brain the service holds now and falls back to the one start() returned. The result
// is null until start-up has produced one, so callers check it. It is called from the main loop
// and from worker threads; the shared pointer keeps the brain alive while a caller uses it.
std::shared_ptr<server::Brain> current_brain(Shell& s) {
    if (s.service)
        if (auto b = s.service->brain()) return b;
    // Taken just for the fallback and released on return. tray_state_now locks the same
    // non-recursive mutex afterwards, so this function must not be called with it held.
    std::lock_guard<std::mutex> g(s.boot.m);
    return s.boot.brain;
}

// ---- notices ----

void notify(const std::string& title, const std::string& text) {
    // Call this on the main loop; other threads go through notify_later. The last argument is an
    // icon name.
    NotifyNotification* n = notify_notification_new(title.c_str(), text.c_str(), "tavelo");
    GError* err = nullptr;
    // When libnotify was not initialised or showing fails, the text goes to the log so that it
    // isn't lost. Title "Set list saved" is logged as "(set list saved: ...)".
    if (!notify_is_initted() || !notify_notification_show(n, &err)) {
        std::string lower = title;
        // The cast to unsigned char matters: tolower is undefined for negative values, which bytes
        // of UTF-8 text can be where char is signed.
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        log_line("  (" + lower + ": " + text + ")");
    }
    if (err) g_error_free(err);
    g_object_unref(n);
}

// Lets a worker thread raise a notice. The two strings move into a heap pair that the idle
// callback owns.
void notify_later(std::string title, std::string text) {
    auto* pair = new std::pair<std::string, std::string>(std::move(title), std::move(text));
    g_idle_add(
        [](gpointer p) -> gboolean {
            // Takes ownership back from the raw pointer, so the pair is freed after this single
            // run. G_SOURCE_REMOVE keeps the callback from running again with a freed pointer.
            std::unique_ptr<std::pair<std::string, std::string>> msg(
                static_cast<std::pair<std::string, std::string>*>(p));
            notify(msg->first, msg->second);
            return G_SOURCE_REMOVE;
        },
        pair);
}

void open_in_browser(const std::string& url) {
    GError* err = nullptr;
    // Hands the address to the desktop's default handler for its scheme. A failure is logged and
    // otherwise ignored, so callers carry on.
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
        log_line("  (couldn't open " + url + ": " + (err ? err->message : "unknown") + ")");
        if (err) g_error_free(err);
    }
}

// ---- the update check ----

void show_update_in_tray(Shell& s) {
    // Runs from refresh_tray, so the item follows the brain's pending version: it appears once one
    // is recorded and hides again if there is none.
    if (!s.update_item) return;
    auto brain = current_brain(s);
    auto version = brain ? brain->pending_update_version() : std::nullopt;
    gtk_widget_set_visible(s.update_item, version.has_value());
    // The label and log line change just when the version does; otherwise the three-second refresh
    // would log the same offer over and over.
    if (version && *version != s.tray_update) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(s.update_item),
                                ("Download Tavelo " + *version + " ...").c_str());
        log_line("  tray offers the update to " + *version);
        s.tray_update = *version;
    }
}

// Without a brain the version is dropped. Once stored, it drives both the tray item and the
// question asked in quit.
void record_pending(Shell& s, const std::string& version) {
    if (auto brain = current_brain(s)) brain->set_pending_update_version(version);
}

// Called at the end of a successful boot, on the boot thread, when there is a brain to record a
// version in. With an empty manifest address updater_thread is never started, hence the joinable
// check in desktop_main.
void start_update_watch(Shell& s) {
    if (s.update.manifest_url.empty()) return;  // no address: no check, no request
    s.updater_thread = std::thread([&s] {
        pthread_setname_np(pthread_self(), "tavelo-updater");
        hosted::watch_for_updates(
            s.update,
            [&s](const std::string& v) {
                // Recording comes before the notice, so the version is already pending when the
                // user reads that quitting will ask about it. The notice goes through notify_later
                // because this code is reached from the updater thread.
                record_pending(s, v);
                notify_later("Update available",
                             "Tavelo " + v +
                                 " is available. You'll be asked about downloading "
                                 "it next time you quit Tavelo.");
            },
            s.updater_stop);
    });
}

// Runs the request on a thread of its own, so the menu and window keep responding while the server
// is slow. Unlike the background watch, it reports each outcome, including failure.
void check_for_updates_now(Shell& s) {
    std::thread([&s] {
        // Linux limits thread names to 15 characters plus the terminator, and this one is exactly
        // 15. A longer name would be refused and the thread would keep its inherited one.
        pthread_setname_np(pthread_self(), "tavelo-updatech");
        const auto st = hosted::check_update_status(s.update);
        if (st && st->status == "current") {
            notify_later("Tavelo is up to date",
                         "You're running v" + s.update.own_version + ", the newest version.");
        } else if (st && st->status == "available" && st->version) {
            record_pending(s, *st->version);
            notify_later("Update available", "Tavelo " + *st->version + " is available (you have " +
                                                 s.update.own_version +
                                                 "). You'll be asked about downloading it next "
                                                 "time you quit Tavelo.");
        } else {
            // Reached for no result, for an unknown status, and for "available" without a version
            // number.
            notify_later("Couldn't check for updates",
                         "Tavelo couldn't reach the update server. Check your connection and "
                         "try again.");
        }
    }).detach();
}

// ---- quitting ----

// True when the DJ wants the download page.
bool ask_about_update(Shell& s, const std::string& version) {
    GtkWidget* d = gtk_message_dialog_new(
        s.window ? GTK_WINDOW(s.window) : nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
        GTK_BUTTONS_YES_NO, "Tavelo %s is available (you have %s).", version.c_str(),
        s.update.own_version.c_str());
    gtk_window_set_title(GTK_WINDOW(d), "Tavelo - Update available");
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(d),
        "Open the download page in your browser?\nYou can save it wherever you like, then run "
        "it to update.");
    gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
    // gtk_dialog_run spins a nested main loop, so timers, tray clicks and signals are still
    // handled while the question is open. The quitting flag, set before this call, makes a further
    // quit return at once.
    const int answer = gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
    log_line("  update confirm dialog resp=" + std::to_string(answer) + " for v" + version);
    // Closing the dialog with Escape or the window button gives a different response code and so
    // counts as no.
    return answer == GTK_RESPONSE_YES;
}

// Shared end for the tray's Quit, a closed window, signals and a failed start. ask is false where
// no question may hold up the exit. It ends the main loop; joining the threads is left to
// desktop_main.
void quit(Shell& s, bool ask) {
    if (s.quitting) return;
    // Must come before anything that can run the main loop again, such as the update dialog, or a
    // second request would stop the service twice and stack dialogs.
    s.quitting = true;
    // Asks the update watch to end early, so that the later join doesn't have to sit out its wait.
    s.updater_stop.set();
    auto brain = current_brain(s);
    // Read before the service is stopped, and kept in a local for the question further down.
    const auto pending = brain ? brain->pending_update_version() : std::nullopt;
    try {
        // The service stops before the user is asked, so an unanswered dialog doesn't keep it
        // running. An exception is logged and the rest of the shutdown still goes ahead.
        if (s.service) s.service->stop();
    } catch (const std::exception& e) {
        log_line(std::string("  (shutdown: ") + e.what() + ")");
    }
    if (s.service) s.service->keep_night();
    bool open_page = false;
    if (ask && pending) open_page = ask_about_update(s, *pending);
    if (s.indicator) app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_PASSIVE);
    // Hidden after the question, because the dialog uses this window as its parent.
    if (s.window) gtk_widget_hide(s.window);
    if (open_page && !s.update.download_page_url.empty()) {
        open_in_browser(s.update.download_page_url);
        log_line("  opened download page: " + s.update.download_page_url);
    }
    gtk_main_quit();
}

// ---- the window ----

void show_window(Shell& s) {
    // Used for the first display and for the tray's Open item. It both shows a hidden window and
    // raises one that is already visible.
    if (!s.window) return;
    gtk_widget_show_all(s.window);
    gtk_window_present(GTK_WINDOW(s.window));
}

// Answers browse_for_library. The bridge script posts an id and a kind, this runs the file dialog,
// and the reply calls __taveloDesktopAnswer with the same id so that the matching promise
// resolves.
void on_browse(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    Shell& s = *SHELL;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* text = jsc_value_to_string(value);
    // The script counts ids from 1, so 0 matches no waiting promise.
    int id = 0;
    std::string kind;
    if (text) {
        // {"id": N, "kind": "..."} as the bridge script writes it.
        std::string t = text;
        g_free(text);
        try {
            auto j = nlohmann::json::parse(t);
            id = j.value("id", 0);
            kind = j.value("kind", "");
        } catch (const std::exception&) {
            return;
        }
    }
    // Used when the kind is empty or unknown, so the dialog still opens and shows files of any
    // name.
    library::FileFilter filter{"Library file", "*"};
    if (const auto* k = sources::find_kind(kind)) filter = library::file_filter(*k);
    const std::string &label = filter.label, &pattern = filter.pattern;
    std::optional<std::string> chosen;
    GtkWidget* d = gtk_file_chooser_dialog_new(
        "Choose your library", GTK_WINDOW(s.window), GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileFilter* f1 = gtk_file_filter_new();
    gtk_file_filter_set_name(f1, (label + " (" + pattern + ")").c_str());
    gtk_file_filter_add_pattern(f1, pattern.c_str());
    GtkFileFilter* f2 = gtk_file_filter_new();
    gtk_file_filter_set_name(f2, "All files (*.*)");
    gtk_file_filter_add_pattern(f2, "*");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(d), f1);
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(d), f2);
    if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
        // The returned string belongs to the caller, hence the copy into chosen and g_free. It is
        // read before the dialog is destroyed.
        if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
            chosen = file;
            g_free(file);
        }
    }
    gtk_widget_destroy(d);
    // The JSON dump adds the quotes and escapes for the path, so a quote or backslash in a file
    // name can't end the script string early. Request 3 with a chosen file becomes
    // __taveloDesktopAnswer(3, "/music/lib.xml"); a cancelled one passes null.
    const std::string js = "window.__taveloDesktopAnswer(" + std::to_string(id) + ", " +
                           (chosen ? nlohmann::json(*chosen).dump() : std::string("null")) + ");";
    webkit_web_view_evaluate_javascript(s.view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
}

// Links that leave the service (the download page, help) open in the browser.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    // Returning FALSE leaves the decision to WebKit's default. Response decisions, which concern
    // content already being fetched, are handled that way.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string u = uri ? uri : "";
    // rfind with position 0 is a prefix test. The about: and data: forms are let through because
    // the loading page is not served over HTTP.
    const bool ours = u.rfind("http://localhost:", 0) == 0 || u.rfind("about:", 0) == 0 ||
                      u.rfind("data:", 0) == 0;
    // A link that wants a new window goes to the browser even when it points at the service, since
    // the shell has a single web view. Other schemes, such as mailto:, are neither followed nor
    // opened.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !ours) {
        if (u.rfind("https://", 0) == 0 || u.rfind("http://", 0) == 0) open_in_browser(u);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

void save_snapshot_and_check(Shell& s);

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    // The loading page finishes loading too, with about:blank as its address. This test skips it,
    // so the window check waits for the real status page.
    if (!uri || std::string(uri).find("/status") == std::string::npos) return;
    SHELL->page_loaded = true;
    if (SHELL->check_window_file) {
        // Give the page a moment to draw its first answer from the service.
        g_timeout_add(
            1500,
            [](gpointer) -> gboolean {
                save_snapshot_and_check(*SHELL);
                return G_SOURCE_REMOVE;
            },
            nullptr);
    }
}

// Carries out --check-window and needs check_window_file to be set. Both requests are asynchronous
// and report to the log from the main loop, in no fixed order.
void save_snapshot_and_check(Shell& s) {
    webkit_web_view_get_snapshot(
        s.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer) {
            GError* err = nullptr;
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
            if (surface) {
                cairo_surface_write_to_png(surface, SHELL->check_window_file->c_str());
                cairo_surface_destroy(surface);
                log_line("  window snapshot saved: " + *SHELL->check_window_file);
            } else {
                log_line(std::string("  (window snapshot failed: ") +
                         (err ? err->message : "unknown") + ")");
            }
            if (err) g_error_free(err);
        },
        nullptr);
    // Gives "function" when the bridge script was installed in the page and "undefined" when it
    // was not.
    const char* js = "typeof (window.taveloDesktop && window.taveloDesktop.browse_for_library)";
    webkit_web_view_evaluate_javascript(
        s.view, js, -1, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer) {
            GError* err = nullptr;
            JSCValue* v =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
            std::string answer = "error";
            if (v) {
                char* t = jsc_value_to_string(v);
                answer = t ? t : "";
                g_free(t);
                // The finish call hands over a reference to the value, which is released here; the
                // text made from it is freed separately.
                g_object_unref(v);
            }
            if (err) g_error_free(err);
            log_line("  window page sees browse_for_library: " + answer);
        },
        nullptr);
}

void make_window(Shell& s) {
    s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(s.window), "Tavelo");
    gtk_window_set_default_size(GTK_WINDOW(s.window), 420, 760);
    GdkGeometry g{};
    g.min_width = 360;
    g.min_height = 480;
    gtk_window_set_geometry_hints(GTK_WINDOW(s.window), nullptr, &g, GDK_HINT_MIN_SIZE);
    gtk_window_set_icon_name(GTK_WINDOW(s.window), "tavelo");

    // The handler and script go into the content manager before the view is built from it, so the
    // bridge is there from the first page on.
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // Connected before the handler is registered, so no message can arrive without a receiver. The
    // part after the colons must match the name registered below and the one used in BRIDGE_JS.
    g_signal_connect(ucm, "script-message-received::taveloBrowse", G_CALLBACK(on_browse), nullptr);
    webkit_user_content_manager_register_script_message_handler(ucm, "taveloBrowse");
    WebKitUserScript* script =
        webkit_user_script_new(BRIDGE_JS, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    // The manager holds its own reference to the script.
    webkit_user_script_unref(script);
    s.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm));
    g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(s.view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
    webkit_web_view_load_html(s.view, LOADING_HTML, "about:blank");

    // Closing hides the window while the tray icon can bring it back; otherwise it quits.
    g_signal_connect(s.window, "delete-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                         // Both branches return TRUE, which stops GTK from destroying the window.
                         // s.window therefore stays valid for the tray's Open item and for quit.
                         if (SHELL->tray_ok && !SHELL->quitting) {
                             gtk_widget_hide(w);
                             return TRUE;
                         }
                         quit(*SHELL, true);
                         return TRUE;
                     }),
                     nullptr);
    show_window(s);
}

// ---- the tray ----

std::string tray_state_now(Shell& s) {
    // Without a brain the state depends on the boot: "waiting" while it runs, "attention" once it
    // has ended with none. With a brain it is "live" or "waiting", and a summary that throws
    // counts as "waiting".
    auto brain = current_brain(s);
    if (!brain) {
        std::lock_guard<std::mutex> g(s.boot.m);
        return s.boot.booted ? "attention" : "waiting";
    }
    try {
        return brain->status_summary().value("live", false) ? "live" : "waiting";
    } catch (const std::exception&) {
        return "waiting";
    }
}

void refresh_tray(Shell& s) {
    if (!s.indicator) return;
    const std::string state = tray_state_now(s);
    // The icon and tooltip are sent to the indicator when the state changes, not at each timer
    // tick. The update item is checked every time.
    if (state != s.tray_shown) {
        const TrayState& t = tray_state(state);
        app_indicator_set_icon_full(s.indicator, (std::string("tavelo-") + t.name).c_str(),
                                    t.tooltip);
        app_indicator_set_title(s.indicator, t.tooltip);
        s.tray_shown = state;
    }
    show_update_in_tray(s);
}

// The function travels as the signal's user data and is cast back on activation. Pass a plain
// function or a lambda without captures; anything else doesn't convert to this pointer type.
GtkWidget* menu_item(GtkWidget* menu, const char* label, void (*fn)(Shell&)) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer f) {
                         reinterpret_cast<void (*)(Shell&)>(f)(*SHELL);
                     }),
                     reinterpret_cast<gpointer>(fn));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

void save_diagnostics(Shell& s) {
    auto brain = current_brain(s);
    // Before start-up has finished there is nothing to report on, so the click does nothing.
    if (!brain) return;
    try {
        const auto path = server::write_diagnostics(*brain, s.settings);
        log_line("  diagnostics saved: " + path.string());
        notify("Diagnostics saved", "Diagnostics saved to:\n" + path.string() +
                                        "\n\nAttach it to your message to support.");
    } catch (const std::exception& e) {
        log_line(std::string("  diagnostics failed: ") + e.what());
        notify("Tavelo", std::string("Couldn't save diagnostics: ") + e.what());
    }
}

// Saves tonight's set list where the DJ chooses, in the form the file's ending names (else the
// form of the chosen filter, whose ending is then added).
void save_set_list(Shell& s) {
    if (!s.service) return;
    // Taken before the dialog opens, so the saved list is the one from the moment of the click,
    // however long the user takes to choose a name.
    const server::SetList list = s.service->night()->snapshot(s.service->clock().now()).list;
    GtkWidget* d = gtk_file_chooser_dialog_new(
        "Save set list", s.window ? GTK_WINDOW(s.window) : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE,
        "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, server::setlist_file_name(list, "txt").c_str());
    for (const auto& form : server::SETLIST_FORMATS) {
        const std::string ext(form.extension);
        GtkFileFilter* f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, (std::string(form.label) + " (*." + ext + ")").c_str());
        gtk_file_filter_add_pattern(f, ("*." + ext).c_str());
        // Ties the filter back to its format for when the dialog closes. The filter stores the
        // bare pointer and it is read back as a C string, so the extension text must outlive the
        // dialog and end in a NUL.
        g_object_set_data(G_OBJECT(f), "tavelo-extension",
                          const_cast<char*>(form.extension.data()));
        gtk_file_chooser_add_filter(chooser, f);
    }
    std::optional<fs::path> chosen;
    // The first format stands in when no filter can be read back.
    const server::SetListFormat* form = &server::SETLIST_FORMATS[0];
    if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
        if (char* file = gtk_file_chooser_get_filename(chooser)) {
            chosen = fs::path(file);
            g_free(file);
        }
        if (GtkFileFilter* f = gtk_file_chooser_get_filter(chooser))
            if (auto* ext =
                    static_cast<const char*>(g_object_get_data(G_OBJECT(f), "tavelo-extension")))
                form = server::setlist_format(ext);
    }
    gtk_widget_destroy(d);
    if (!chosen) return;
    // extension() includes the dot, so "night.txt" is looked up as "txt". If the lookup knows the
    // ending, it overrides the chosen filter. Otherwise the filter's ending is added to the full
    // name: with "txt" chosen, "night.v2" becomes "night.v2.txt".
    const std::string ending = chosen->extension().string();
    if (const auto* named = server::setlist_format(ending.empty() ? "" : ending.substr(1)))
        form = named;
    else
        *chosen += "." + std::string(form->extension);
    try {
        // write(list) builds the whole text first; a failure in building or writing ends in the
        // same notice.
        core::write_file_atomic(*chosen, form->write(list));
        log_line("  set list saved: " + chosen->string());
        notify("Set list saved", chosen->string());
    } catch (const std::exception& e) {
        log_line(std::string("  set list not saved: ") + e.what());
        notify("Tavelo", std::string("Couldn't save the set list: ") + e.what());
    }
}

void setup_tray(Shell& s, const std::string& version) {
    // The pictures have to exist before the indicator is made, as it finds its icons by name in
    // this folder. Each early return below leaves tray_ok false, so closing the window then quits.
    s.icon_folder = server::home_data_folder(s.settings) / "icons";
    if (!write_tray_images(s.icon_folder)) {
        log_line("  (no tray icon: couldn't draw its pictures -- closing the window quits Tavelo)");
        return;
    }
    s.indicator = app_indicator_new_with_path("tavelo", "tavelo-waiting",
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                              s.icon_folder.c_str());
    if (!s.indicator) {
        log_line(
            "  (no tray icon: the indicator could not be made -- closing the window quits "
            "Tavelo)");
        return;
    }
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* open = menu_item(menu, "Open Tavelo", show_window);
    menu_item(menu, "Check for updates", check_for_updates_now);
    s.update_item = menu_item(menu, "Download the update ...", [](Shell& sh) {
        if (!sh.update.download_page_url.empty()) open_in_browser(sh.update.download_page_url);
    });
    menu_item(menu, "Save set list...", save_set_list);
    menu_item(menu, "Save diagnostics", save_diagnostics);
    menu_item(menu, "Quit", [](Shell& sh) { quit(sh, true); });
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    GtkWidget* about = gtk_menu_item_new_with_label(("Tavelo v" + version).c_str());
    gtk_widget_set_sensitive(about, FALSE);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), about);
    gtk_widget_show_all(menu);
    // show_all has just made this item visible, so it is hidden again until refresh_tray finds a
    // pending version.
    gtk_widget_hide(s.update_item);
    app_indicator_set_menu(s.indicator, GTK_MENU(menu));
    // A middle click on the icon, where the desktop supports it, acts like the Open item.
    app_indicator_set_secondary_activate_target(s.indicator, open);
    app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_ACTIVE);
    s.tray_ok = true;
    refresh_tray(s);
    g_timeout_add_seconds(
        3,
        [](gpointer) -> gboolean {
            // Ends the timer during shutdown, including while the update question runs its nested
            // loop.
            if (SHELL->quitting) return G_SOURCE_REMOVE;
            refresh_tray(*SHELL);
            return G_SOURCE_CONTINUE;
        },
        nullptr);
}

// ---- start-up ----

void boot(Shell& s) {
    // start() runs on a separate thread so that the window can draw the loading page meanwhile.
    // Nothing in this thread touches GTK; it publishes its result in s.boot.
    s.boot_thread = std::thread([&s] {
        pthread_setname_np(pthread_self(), "tavelo-boot");
        std::shared_ptr<server::Brain> brain;
        std::string error;
        try {
            brain = s.service->start(s.path);
        } catch (const std::exception& e) {
            error = e.what();
            log_line(error);
        }
        {
            // The three fields are set under one lock, so a reader that sees booted also sees the
            // matching brain and error.
            std::lock_guard<std::mutex> g(s.boot.m);
            s.boot.brain = brain;
            s.boot.error = error;
            s.boot.booted = true;
        }
        if (!error.empty()) return;
        const std::string port = std::to_string(s.service->port());
        log_line("");
        log_line("  On your phone:  " +
                 server::phone_url(server::lan_ip(), s.service->port(), s.service->lan_key()));
        log_line("  OBS browser source: http://localhost:" + port + "/overlay");
        log_line("  (same wifi.)");
        log_line("");
        // Comes last: a version found by the watch can be recorded since the brain is already in
        // place. A failed start returns earlier and never begins the watch.
        start_update_watch(s);
    });
}

void show_startup_error(Shell& s, const std::string& message) {
    // The message is passed through "%s", so a percent sign in an error text isn't read as a
    // format.
    GtkWidget* d =
        gtk_message_dialog_new(s.window ? GTK_WINDOW(s.window) : nullptr, GTK_DIALOG_MODAL,
                               GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(d), "Tavelo");
    gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
}

// Timer callback on the main loop, repeated until the boot thread has reported. It then runs its
// course once, loading the status page or showing the error and quitting.
gboolean wait_for_boot(gpointer) {
    Shell& s = *SHELL;
    std::string error;
    {
        // Held just long enough to copy the error. The error dialog runs a nested main loop in
        // which the tray timer may lock this same mutex, so keeping it any longer would block the
        // thread on itself.
        std::lock_guard<std::mutex> g(s.boot.m);
        if (!s.boot.booted) return G_SOURCE_CONTINUE;
        error = s.boot.error;
    }
    if (!error.empty()) {
        // Set before quit, because desktop_main returns it once the main loop has ended.
        s.exit_code = 1;
        show_startup_error(s, error);
        quit(s, false);
        return G_SOURCE_REMOVE;
    }
    webkit_web_view_load_uri(s.view, status_url(s).c_str());
    return G_SOURCE_REMOVE;
}

core::ProgramHelp _help() {
    core::ProgramHelp h{
        .name = "tavelo",
        .summary =
            "The Tavelo desktop application. While you play, Tavelo knows which track is on "
            "your decks and proposes the next five from your own library. This program "
            "shows the status page in a window, keeps an icon in the tray whose colour says "
            "whether a track is being followed, and serves the phone page on your network.",
        .usage = {"[settings...] [PATH]",
                  "--selftest | --install-login-item | --uninstall-login-item"},
        .options = {{"PATH",
                     "the library file to load (else the saved choice or the first DJ "
                     "application found on this computer)"},
                    {"--selftest",
                     "check that every part of Tavelo loads and the service "
                     "answers; exit 0 when it passed, 1 when not"},
                    {"--install-login-item",
                     "start Tavelo when you log in (~/.config/autostart/tavelo.desktop)"},
                    {"--uninstall-login-item", "stop starting Tavelo when you log in"}},
    };
    // The service's settings and notes follow the shell's own, so one --help covers both.
    for (auto& o : server::settings_help_options()) h.options.push_back(std::move(o));
    for (auto& n : server::library_places_notes()) h.notes.push_back(std::move(n));
    h.notes.push_back(
        "Without a graphical display this program cannot run; use tavelo-server "
        "instead.");
    return h;
}

}  // namespace

int desktop_main(int argc, char** argv) {
    // Help, the self-test and the login switches are answered before GTK is initialised, so they
    // also work without a display.
    if (auto code = core::answer_help_or_version(argc, argv, _help())) return *code;
    const std::string version = core::TAVELO_VERSION;
    std::vector<std::string> args(argv + 1, argv + argc);
    server::ParsedArgs parsed;
    // The first switch that matches wins.
    for (const auto& a : args) {
        if (a == "--selftest") return run_selftest(version);
        if (a == "--install-login-item") {
            auto item = loginitem::login_item(server::default_home());
            try {
                item->enable();
                std::cout << "Installed: " << item->location() << "\n"
                          << "Tavelo will now start automatically at login.\n";
                return 0;
            } catch (const std::exception& e) {
                std::cout << e.what() << "\n";
                return 1;
            }
        }
        // Removal needs neither settings nor a running service; it works on the default home
        // folder, like the install switch.
        if (a == "--uninstall-login-item") {
            loginitem::login_item(server::default_home())->disable();
            std::cout << "Removed: Tavelo no longer starts at login.\n";
            return 0;
        }
    }
    std::optional<std::string> check_window;
    std::vector<const char*> rest{argv[0]};
    for (std::size_t i = 0; i < args.size(); ++i) {
        // This switch is taken out before the settings parser sees the arguments: "--check-window
        // w.png lib.xml" leaves just "lib.xml" after the program name. As the last argument, with
        // no file after it, it is passed on to the parser. rest points into the strings of args,
        // so args must not change from here on.
        if (args[i] == "--check-window" && i + 1 < args.size())
            check_window = args[++i];
        else
            rest.push_back(args[i].c_str());
    }
    try {
        parsed = server::load_settings(static_cast<int>(rest.size()), rest.data());
    } catch (const std::exception& e) {
        std::cerr << "tavelo: " << e.what() << " (see tavelo --help)\n";
        return 2;
    }

    const fs::path data = server::home_data_folder(parsed.settings);
    std::error_code ec;
    // The error-code form doesn't throw, so a missing or locked folder can't stop the start.
    fs::remove_all(data / "updates", ec);
    if (running_installed()) {
        redirect_console_to_log(data);
        try {
            // A login item that can't be refreshed is worth a log line but doesn't keep the
            // program from starting.
            loginitem::login_item(server::home_folder(parsed.settings))->refresh();
        } catch (const std::exception& e) {
            log_line(std::string("(login item not refreshed: ") + e.what() + ")");
        }
    }
    // gtk_init_check returns false without a display, where gtk_init would end the process, so the
    // advice below can be printed.
    if (!gtk_init_check(&argc, &argv)) {
        std::cerr << "tavelo: no graphical display was found (DISPLAY or WAYLAND_DISPLAY). Run "
                     "tavelo-server to use Tavelo without a window.\n";
        return 1;
    }
    notify_init("Tavelo");

    Shell s;
    // Must be set before make_window, since the callbacks connected there dereference it.
    SHELL = &s;
    s.settings = parsed.settings;
    if (!parsed.positional.empty()) s.path = parsed.positional.front();
    s.check_window_file = check_window;
    // Filled by position: manifest address, download page, own version. The order has to follow
    // the members of UpdateSettings.
    s.update = {parsed.settings.MANIFEST_URL, parsed.settings.DOWNLOAD_PAGE_URL, version};
    s.update.first_wait_s = parsed.settings.UPDATE_FIRST_WAIT_S;
    try {
        server::ServiceOptions options;
        options.running_in = "tray";
        s.service = std::make_unique<server::Service>(
            parsed.settings, server::load_pages(server::default_ui_dir()), std::move(options));
    } catch (const std::exception& e) {
        std::cerr << "tavelo: " << e.what() << "\n";
        return 1;
    }
    // The window comes first, so that the loading page is ready and an error dialog has a parent.
    // The tray is set up before the boot, so it can show the waiting state. Polling begins once
    // the boot thread is running.
    make_window(s);
    setup_tray(s, version);
    boot(s);
    g_timeout_add(300, wait_for_boot, nullptr);
    // SIGTERM (session end, kill) and SIGINT stop the service cleanly without questions.
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add(
            sig,
            [](gpointer) -> gboolean {
                // GLib delivers the signal through the main loop rather than in a signal handler,
                // so GTK calls and locks are allowed here.
                quit(*SHELL, false);
                return G_SOURCE_REMOVE;
            },
            nullptr);
    gtk_main();
    // Set again so that a watch started by a late boot thread ends as well; a watch thread that
    // never stopped would block the join below.
    s.updater_stop.set();
    // Waits for a start still in progress. After this, updater_thread no longer changes and can be
    // tested and joined.
    if (s.boot_thread.joinable()) s.boot_thread.join();
    // quit has normally stopped the service already, so stop() has to accept a second call. This
    // one covers a service that finished starting after quit ran.
    if (s.service) s.service->stop();
    if (s.updater_thread.joinable()) s.updater_thread.join();
    if (notify_is_initted()) notify_uninit();
    log_line("stopped");
    // s is about to leave scope, so the global must not keep pointing at it.
    SHELL = nullptr;
    return s.exit_code;
}

}  // namespace tavelo::desktop
