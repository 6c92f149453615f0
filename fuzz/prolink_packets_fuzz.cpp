// libFuzzer target: one datagram through the keep-alive and player-status readers. Beyond the
// sanitizers' checks it traps when a keep-alive that was read does not survive being written
// again with what was read from it.
#include <cstddef>
#include <cstdint>

#include "devices/prolink/prolink_packets.h"

using namespace tavelo;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    prolink::ByteSpan bytes(data, size);
    auto k = prolink::read_keepalive(bytes);
    check(k.value.has_value() == (k.reject == prolink::Reject::none));
    if (k.value) {
        const auto& p = *k.value;
        auto again = prolink::parse_keepalive(prolink::build_keepalive(p.number, p.mac, p.ip));
        check(again && again->number == p.number && again->mac == p.mac && again->ip == p.ip);
    }
    auto s = prolink::read_cdj_status(bytes);
    check(s.value.has_value() == (s.reject == prolink::Reject::none));
    if (s.value) check(!s.value->bpm || *s.value->bpm <= 655.35);
    return 0;
}
