// What the StageLinQ fuzz targets check, shared with the test that replays their corpora. Each
// returns false when a reader broke a promise of its header (the sanitizers catch the rest).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "devices/stagelinq/stagelinq_decks.h"
#include "devices/stagelinq/stagelinq_messages.h"
#include "devices/stagelinq/stagelinq_stream.h"

namespace tavelo::stagelinq::fuzz {

// The first byte picks the reader; the rest is the message.
inline bool check_message(std::span<const std::uint8_t> in) {
    if (in.empty()) return true;
    const auto body = in.subspan(1);
    switch (in[0] % 3) {
        case 0: {
            auto a = parse_discovery(body, "192.0.2.1");
            if (!a) return !a.error.empty();
            // What we write from a parsed announcement reads back as the same announcement.
            auto again = parse_discovery(build_discovery(*a), "192.0.2.1");
            return again && again->device == a->device && again->action == a->action &&
                   again->software == a->software && again->version == a->version &&
                   again->port == a->port && again->token == a->token;
        }
        case 1: {
            auto m = parse_main(body);
            auto len = main_message_length(body);
            if (!m) return !m.error.empty();
            return len.length == body.size() && parse_main(build_main(*m.value));
        }
        default: {
            auto any = read_statemap(body);
            auto v = parse_statemap(body);
            if (!v) return !v.error.empty();
            if (!any || any->kind != STATEMAP_JSON) return false;
            (void)v->value.dump();  // throws on text that is not UTF-8
            DeckState d;
            double now = 0;
            for (auto state : DECK_STATES) apply_state(d, state, v->value, now += 1);
            (void)d.duration_s();
            DeckMap decks{{"u 1", d}, {"u 2", d}};
            auto pick = choose_now_playing(decks, now + SETTLE_S);
            return !pick || pick->second.on_air();
        }
    }
}

// The first byte picks the framing and how the rest is cut into pieces; the messages (and whether
// the stream broke) must be the same as when the bytes arrive at once.
inline bool check_stream(std::span<const std::uint8_t> in) {
    if (in.empty()) return true;
    const Framing framing = (in[0] & 1) ? Framing::service : Framing::main;
    const std::size_t piece = 1 + (in[0] >> 1);
    const auto body = in.subspan(1);
    auto run = [&](std::size_t step) {
        StreamParser p(framing);
        std::vector<StreamMessage> out;
        for (std::size_t at = 0; at < body.size(); at += step) {
            p.feed(body.subspan(at, std::min(step, body.size() - at)));
            while (auto m = p.next()) out.push_back(*m);
        }
        if (body.empty()) p.next();
        return std::pair{std::move(out), p.broken()};
    };
    const auto whole = run(body.empty() ? 1 : body.size());
    const auto pieces = run(piece);
    if (whole.second != pieces.second || whole.first.size() != pieces.first.size()) return false;
    for (std::size_t i = 0; i < whole.first.size(); ++i)
        if (whole.first[i].bytes != pieces.first[i].bytes ||
            whole.first[i].greeting != pieces.first[i].greeting)
            return false;
    return true;
}

}  // namespace tavelo::stagelinq::fuzz
