/*
 * Turns StageLinQ discovery, main-connection and state map messages into bytes and back. Builders
 * append fields to a ByteWriter in wire order, while parsers walk a ByteReader through the same
 * order and return a Parsed holding either the value or the reason for rejection. Strings go
 * through enc_str and read_str in both directions, so a change to either must be matched in the
 * other. For the main connection, main_message_length first says where a message ends, and
 * parse_main then expects exactly that many bytes. State map payloads are framed with a length
 * when built, but parsed without it.
 */
#include "devices/stagelinq/stagelinq_messages.h"

#include <algorithm>

namespace tavelo::stagelinq {

namespace {

// Moves the reader past the magic, so callers go straight on to the next field. Input too short
// for the magic counts as a mismatch. The cast makes the comparison unsigned, since char may be
// signed.
bool has_magic(core::ByteReader& r, std::string_view magic) {
    auto m = r.take(magic.size());
    return m && std::equal(m->begin(), m->end(), magic.begin(), [](std::uint8_t a, char b) {
               return a == static_cast<std::uint8_t>(b);
           });
}

void put_token(core::ByteWriter& w, const Token& t) { w.bytes(t); }

}  // namespace

// The byte length is known only after conversion, so a zero is written first and patched at its
// remembered position. Counting UTF-16 units matters: "é" is two bytes in UTF-8 but one unit,
// giving a length of 2, while a character outside the basic plane takes two units, giving 4.
void enc_str(core::ByteWriter& w, std::string_view utf8) {
    const std::size_t at = w.size();
    w.u32_be(0);
    std::size_t units = 0;
    w.utf16_be(utf8, &units);
    w.patch_u32_be(at, static_cast<std::uint32_t>(units * 2));
}

Bytes enc_str(std::string_view utf8) {
    core::ByteWriter w;
    enc_str(w, utf8);
    return w.take();
}

std::optional<std::string> read_str(core::ByteReader& r) {
    auto body = r.prefixed(core::LengthPrefix::u32_be);
    if (!body) return std::nullopt;
    // Whole units are decoded from the body alone, so decoding cannot run into the next field. A
    // body of 5 bytes yields two units, and the fifth byte is replaced by the line below.
    core::ByteReader units(*body);
    std::string text = units.utf16_be(body->size() / 2).value_or(std::string{});
    if (body->size() % 2) text += "\xEF\xBF\xBD";
    return text;
}

// --- discovery ------------------------------------------------------------------------------

Bytes build_discovery(const Announcement& a) {
    core::ByteWriter w;
    w.text(DISCOVERY_MAGIC);
    put_token(w, a.token);
    enc_str(w, a.device);
    enc_str(w, a.action);
    enc_str(w, a.software);
    enc_str(w, a.version);
    w.u16_be(a.port);
    return w.take();
}

// The address field stays empty because it is never written to the wire; a receiver takes it from
// the datagram's sender.
Bytes build_discovery(std::string_view action) {
    return build_discovery(Announcement{.token = CLIENT_TOKEN,
                                        .device = std::string(CLIENT_NAME),
                                        .action = std::string(action),
                                        .software = std::string(CLIENT_NAME),
                                        .version = std::string(CLIENT_VERSION),
                                        .port = 0});
}

Parsed<Announcement> parse_discovery(core::ByteSpan bytes, std::string_view sender) {
    using P = Parsed<Announcement>;
    core::ByteReader r(bytes);
    if (!has_magic(r, DISCOVERY_MAGIC)) return P::fail("not a discovery message (no \"airD\")");
    // Magic and token together fill 20 bytes, so this check is what makes the unchecked
    // dereference of the token below valid.
    if (bytes.size() < 20) return P::fail("discovery message shorter than 20 bytes");
    Announcement a{.ip = std::string(sender)};
    a.token = *r.array<16>();
    // The order of this list is the wire order and must match build_discovery. Bytes left over
    // after the port are accepted, unlike in parse_main.
    for (std::string* field : {&a.device, &a.action, &a.software, &a.version}) {
        auto s = read_str(r);
        if (!s) return P::fail(std::string(STRING_PAST_END));
        *field = std::move(*s);
    }
    auto port = r.u16_be();
    if (!port) return P::fail("port runs past end of message");
    a.port = *port;
    return P{std::move(a), {}};
}

bool is_followed_device(const Announcement& a) {
    if (a.action != ACTION_HOWDY || a.token == CLIENT_TOKEN) return false;
    // Software names are compared whole and case-sensitively; a name that merely contains an
    // ignored one is still followed.
    return std::find(IGNORED_SOFTWARE.begin(), IGNORED_SOFTWARE.end(), a.software) ==
           IGNORED_SOFTWARE.end();
}

// --- main connection ------------------------------------------------------------------------

MessageLength main_message_length(core::ByteSpan bytes) {
    // An empty result asks for more bytes, and an error ends the stream. The length returned may
    // exceed the bytes at hand, so the caller has to wait until that many have arrived.
    core::ByteReader r(bytes);
    auto id = r.u32_be();
    if (!id) return {};
    switch (*id) {
        case MSG_SERVICES_ANNOUNCEMENT: {
            if (!r.skip(16)) return {};
            auto len = r.u32_be();
            if (!len) return {};
            // Checked before the length is used, so a corrupt prefix ends the stream instead of
            // making the caller wait for up to 4 GiB.
            if (*len > MAX_FRAME)
                return {std::nullopt, "service name of " + std::to_string(*len) + " bytes"};
            // Id, token, string length, string, port. For "StateMap" the string takes 16 bytes, so
            // the message is 4 + 16 + 4 + 16 + 2 = 42 bytes.
            return {4 + 16 + 4 + std::size_t{*len} + 2, {}};
        }
        case MSG_TIMESTAMP:
            return {4 + 16 + 16 + 8, {}};
        case MSG_SERVICES_REQUEST:
            return {4 + 16, {}};
        default:
            return {std::nullopt, "unknown message " + std::to_string(*id)};
    }
}

Parsed<MainMessage> parse_main(core::ByteSpan bytes) {
    using P = Parsed<MainMessage>;
    core::ByteReader r(bytes);
    auto id = r.u32_be();
    if (!id) return P::fail("message shorter than its id");
    // All three known messages carry a token right after the id, so it is read once here, before
    // the id is judged. An unknown id with a short body is therefore reported as a missing token.
    auto token = r.array<16>();
    if (!token) return P::fail("message " + std::to_string(*id) + " shorter than its token");
    MainMessage m;
    switch (*id) {
        case MSG_SERVICES_ANNOUNCEMENT: {
            auto name = read_str(r);
            if (!name) return P::fail(std::string(STRING_PAST_END));
            auto port = r.u16_be();
            if (!port) return P::fail("port runs past end of message");
            m = ServicesAnnouncement{*token, std::move(*name), *port};
            break;
        }
        case MSG_TIMESTAMP: {
            auto other = r.array<16>();
            auto stamp = r.u64_be();
            if (!other || !stamp) return P::fail("time stamp shorter than 44 bytes");
            m = Timestamp{*token, *other, *stamp};
            break;
        }
        case MSG_SERVICES_REQUEST:
            m = ServicesRequest{*token};
            break;
        default:
            return P::fail("unknown message " + std::to_string(*id));
    }
    if (!r.at_end()) return P::fail(std::to_string(r.remaining()) + " bytes after the message");
    return P{std::move(m), {}};
}

Bytes build_main(const MainMessage& m) {
    core::ByteWriter w;
    if (auto* a = std::get_if<ServicesAnnouncement>(&m)) {
        w.u32_be(MSG_SERVICES_ANNOUNCEMENT);
        put_token(w, a->token);
        enc_str(w, a->service);
        w.u16_be(a->port);
    } else if (auto* t = std::get_if<Timestamp>(&m)) {
        w.u32_be(MSG_TIMESTAMP);
        put_token(w, t->token);
        put_token(w, t->other);
        w.u64_be(t->stamp);
    } else {
        // The last branch assumes the only remaining alternative. If MainMessage gains a fourth
        // type, std::get throws here until that type has its own branch.
        w.u32_be(MSG_SERVICES_REQUEST);
        put_token(w, std::get<ServicesRequest>(m).token);
    }
    return w.take();
}

Bytes services_request() { return build_main(ServicesRequest{CLIENT_TOKEN}); }

Bytes service_hello(std::string_view service) {
    return build_main(ServicesAnnouncement{CLIENT_TOKEN, std::string(service), 0});
}

// --- state map ------------------------------------------------------------------------------

namespace {

// The value a device means: the member "string", "state" or "value" of an object, else the JSON.
nlohmann::json unwrap(nlohmann::json j) {
    if (j.is_object()) {
        // The order decides when several members exist: {"value": 1, "string": "x"} gives "x".
        // Only one level is unwrapped, and a member that is present but null still wins.
        for (const char* member : {"string", "state", "value"}) {
            auto it = j.find(member);
            if (it != j.end()) return *it;
        }
    }
    return j;
}

}  // namespace

Parsed<StatemapMessage> read_statemap(core::ByteSpan payload) {
    using P = Parsed<StatemapMessage>;
    core::ByteReader r(payload);
    // Eight bytes cover the magic and the kind, which lets the kind be dereferenced below without
    // a check.
    if (payload.size() < 8 || !has_magic(r, STATEMAP_MAGIC))
        return P::fail("not a state map payload (no \"smaa\")");
    StatemapMessage m;
    m.kind = *r.u32_be();
    auto path = read_str(r);
    if (!path) return P::fail(std::string(STRING_PAST_END));
    m.path = std::move(*path);
    if (m.kind == STATEMAP_JSON) {
        auto text = read_str(r);
        if (!text) return P::fail(std::string(STRING_PAST_END));
        // With exceptions turned off, bad JSON comes back as a discarded value, which must be
        // tested before use.
        auto j = nlohmann::json::parse(*text, nullptr, false);
        if (j.is_discarded()) return P::fail("value of " + m.path + " is not JSON");
        m.value = unwrap(std::move(j));
    }
    // For a subscription this is the interval; for a JSON value it is whatever follows the text,
    // normally nothing. Asking for exactly what remains cannot fail.
    auto rest = r.take(r.remaining());
    m.rest.assign(rest->begin(), rest->end());
    return P{std::move(m), {}};
}

Parsed<StateValue> parse_statemap(core::ByteSpan payload) {
    using P = Parsed<StateValue>;
    // The kind is looked at first so that other kinds are turned away before their path is
    // decoded. read_statemap then starts again from the first byte of the payload, not from this
    // reader's position.
    core::ByteReader r(payload);
    if (payload.size() < 8 || !has_magic(r, STATEMAP_MAGIC))
        return P::fail("not a state map payload (no \"smaa\")");
    const std::uint32_t kind = *r.u32_be();
    if (kind != STATEMAP_JSON) return P::fail("ignored kind " + std::to_string(kind));
    auto m = read_statemap(payload);
    if (!m) return P::fail(m.error);
    return P{StateValue{m->path, m->value}, {}};
}

// The length counts the payload only, not its own four bytes: a 20-byte payload becomes a 24-byte
// frame.
Bytes frame(core::ByteSpan payload) {
    core::ByteWriter w;
    w.u32_be(static_cast<std::uint32_t>(payload.size()));
    w.bytes(payload);
    return w.take();
}

Bytes statemap_subscribe(std::string_view path) {
    core::ByteWriter w;
    w.text(STATEMAP_MAGIC).u32_be(STATEMAP_SUBSCRIBE);
    enc_str(w, path);
    w.u32_be(0);
    return frame(w.data());
}

Bytes statemap_value(std::string_view path, std::string_view json_text) {
    core::ByteWriter w;
    w.text(STATEMAP_MAGIC).u32_be(STATEMAP_JSON);
    enc_str(w, path);
    enc_str(w, json_text);
    return frame(w.data());
}

}  // namespace tavelo::stagelinq
