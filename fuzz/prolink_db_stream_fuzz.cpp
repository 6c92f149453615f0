// libFuzzer target: bytes from a player's database service through the stream parser, whole
// and in two pieces cut where the first input byte says. Beyond the sanitizers' checks it traps
// when the parser consumes more than it was given. (The pieces may legitimately differ from the
// whole: a message that ends where the bytes end after only blob tags is complete there.)
#include <cstddef>
#include <cstdint>

#include "devices/prolink/db_messages.h"

using namespace tavelo;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t cut = data[0];
    prolink::ByteSpan bytes(data + 1, size - 1);
    prolink::DbParse whole;
    try {
        whole = prolink::parse_db_messages(bytes);
    } catch (const prolink::DbProtocolError&) {
        return 0;
    }
    check(whole.consumed <= bytes.size());
    if (cut > whole.consumed) return 0;
    // The first piece ends inside the stream; what it leaves is read again with the rest.
    auto first = prolink::parse_db_messages(bytes.first(cut));
    check(first.consumed <= cut);
    auto rest = bytes.subspan(first.consumed, whole.consumed - first.consumed);
    try {
        check(prolink::parse_db_messages(rest).consumed <= rest.size());
    } catch (const prolink::DbProtocolError&) {
    }
    return 0;
}
