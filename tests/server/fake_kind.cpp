/*
 * Builds a small library in memory whose making and end a test can watch. fake_kind copies the
 * hooks into the descriptor's build function, so they outlive the caller's own copy. Each build
 * runs during_build first, then makes the tracks and hangs library_gone on the first of them, so
 * that hook runs when the last owner of that track lets go.
 */
#include "fake_kind.h"

#include <memory>

namespace tavelo::testing {
namespace {

// A track that tells when the library holding it is gone.
struct WitnessTrack : library::EngineTrack {
    std::function<void()> gone;
    ~WitnessTrack() {
        if (gone) gone();
    }
};

std::unique_ptr<library::BridgedLibrary> _build(const FakeKindHooks& hooks) {
    // A throw here leaves the build before any track exists, so library_gone does not run for it.
    if (hooks.during_build) hooks.during_build();
    std::vector<library::TrackPtr> tracks;
    for (int i = 1; i <= FAKE_KIND_TRACKS; ++i) {
        auto t = std::make_shared<WitnessTrack>();
        // One track carries the hook, so it runs once per library and not twelve times.
        if (i == 1) t->gone = hooks.library_gone;
        t->id = library::TrackKey(std::int64_t{i});
        t->artist = "Fake Artist " + std::to_string(i % 4);
        t->title = "Fake Title " + std::to_string(i);
        t->genre = "House";
        t->bpm = 120.0 + i;
        // Stays within 1 to 12: track 11 gives "12A", and track 12 wraps round to "1A".
        t->camelot = std::to_string(1 + i % 12) + "A";
        t->duration_s = 300;
        tracks.push_back(std::move(t));
    }
    return std::make_unique<library::BridgedLibrary>(std::move(tracks),
                                                     std::vector<library::Crate>{});
}

}  // namespace

library::KindDescriptor fake_kind(const std::string& name, const std::string& display_name,
                                  FakeKindHooks hooks) {
    library::KindDescriptor k;
    k.name = name;
    k.display_name = display_name;
    k.probe = [](const library::KindContext&) { return true; };
    k.loading_line = "loading " + display_name + " library ...";
    k.build = [hooks](const library::KindContext&, const std::string&) { return _build(hooks); };
    return k;
}

}  // namespace tavelo::testing
