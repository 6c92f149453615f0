/*
 * Turns what the shared StageLinQ client picks as now playing into play entries. The poller's
 * constructor attaches to the link and registers a view that passes on copied library folders, and
 * the destructor removes that view. Between the two, poll remembers the last pick it reported and
 * answers null until another comes. With the interface set to "off" no client is held, and polling
 * yields nothing.
 */
#include "sources/engine_dj/enginedj_now_playing.h"

#include <tuple>

#include "devices/stagelinq/stagelinq_client.h"
#include "library/normalize.h"

namespace tavelo::engine_dj {

namespace sl = stagelinq;

std::string UnitPlayEntry::display() const {
    return _p.artist.empty() ? _p.title : _p.artist + " - " + _p.title;
}

std::string UnitPlayEntry::match_key() const {
    return library::make_match_key(_p.artist, _p.title);
}

namespace {

class UnitPoller : public library::NowPlayingPoller {
  public:
    UnitPoller(const library::KindContext& ctx, const std::string& cache) {
        const std::string interface = ctx.get(INTERFACE_SETTING);
        if (interface == INTERFACE_OFF) return;
        // The factory captures `cache` and the local `interface` by reference, so it is valid only
        // while this constructor runs.
        _lease = ctx.links->attach(sl::LINK_NAME, ctx.stop, [&] {
            sl::ClientOptions o;
            o.library_cache = cache;
            o.interface = interface;
            return std::make_shared<sl::Client>(std::move(o));
        });
        _client = std::static_pointer_cast<sl::Client>(_lease.link());
        auto offer = ctx.offer_unit_libraries;
        // `offer` is captured by value because the view stays registered after the constructor's
        // ctx reference has ended.
        _view = _client->add_view([offer](const std::vector<std::string>& folders) {
            if (offer && !folders.empty()) offer(folders);
        });
    }

    ~UnitPoller() override {
        if (_client) _client->remove_view(_view);
    }

    library::PlayEntryPtr poll() override {
        if (!_client) return nullptr;
        auto pick = _client->now_playing();
        if (!pick) return nullptr;
        const auto& [key, d] = *pick;
        // Tempo, genre and length are left out, so a change in those alone does not report the
        // same play again.
        auto identity = std::tuple{key, d.artist, d.title};
        if (_last == identity) return nullptr;
        _last = identity;
        // The deck is the text after the key's last space: a key ending in " 2" gives "2". Without
        // a space, rfind's npos plus 1 wraps to 0 and the whole key is used.
        return std::make_shared<UnitPlayEntry>(UnitPlay{
            .artist = d.artist,
            .title = d.title,
            .duration_s = d.duration_s(),
            .deck = key.substr(key.rfind(' ') + 1),
            .genre = d.genre,
            .camelot = d.key,
            .bpm = d.bpm,
        });
    }

    std::vector<std::string> connected() const override {
        return _lease.link() ? _lease->connected() : std::vector<std::string>{};
    }

  private:
    library::LinkLease _lease;
    std::shared_ptr<sl::Client> _client;
    std::uint64_t _view = 0;
    std::optional<std::tuple<std::string, std::string, std::string>> _last;
};

}  // namespace

std::unique_ptr<library::NowPlayingPoller> open_unit_poller(const library::KindContext& ctx,
                                                            const std::string& cache) {
    // Tested before the setting is read, so even "off" throws without links.
    if (!ctx.links) throw library::NotFound("following an Engine unit needs the Tavelo service");
    return std::make_unique<UnitPoller>(ctx, cache);
}

}  // namespace tavelo::engine_dj
