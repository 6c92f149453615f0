#include "sources/prolink/prolink_poller.h"

#include <pthread.h>

#include <stdexcept>
#include <thread>

namespace tavelo::prolink {

NowPlaying::NowPlaying(const library::KindContext& ctx) {
    if (!ctx.links) throw std::runtime_error("the Pro DJ Link virtual player runs in the service");
    VirtualCDJOptions options{.interface_name = ctx.get(INTERFACE_SETTING)};
    if (auto s = library::parse_seconds(ctx.get(MEDIA_POLL_SETTING)); s && *s > 0)
        options.media_poll_s = *s;
    auto log = ctx.log;
    _lease = ctx.links->attach(
        "prolink", ctx.stop, [options, log] { return std::make_shared<VirtualCDJ>(options, log); });
    _client = std::static_pointer_cast<VirtualCDJ>(_lease.link());
    // The newest Brain's notes get the virtual player's lines, and its sticks.
    if (ctx.log) _client->set_log(ctx.log);
    if (ctx.offer_sticks) {
        _client->set_on_sticks(ctx.offer_sticks);
        // Sticks read before this Brain existed are handed over at once, on a thread of their
        // own as every hand-over is made from the link's threads.
        auto known = _client->stick_databases();
        if (!known.empty())
            std::thread([offer = ctx.offer_sticks, known = std::move(known)] {
                pthread_setname_np(pthread_self(), "prolink-replay");
                offer(known);
            }).detach();
    }
}

library::PlayEntryPtr NowPlaying::poll() {
    auto now = _client->current();
    if (!now) return nullptr;
    std::pair<int, TrackKey> id{now->player, now->key};
    if (_reported == id) return nullptr;
    _reported = id;
    return std::make_shared<ProlinkEntry>(now->entry);
}

}  // namespace tavelo::prolink
