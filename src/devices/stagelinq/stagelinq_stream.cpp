/*
 * Collects received bytes in one buffer and cuts whole messages off its unread part: feed()
 * appends, next() reads the first four unread bytes to choose the layout and the length, and
 * _take() copies the message out and moves _pos past it. A non-empty _error is what marks the
 * stream broken, and both feed() and next() then return at once.
 */
#include "devices/stagelinq/stagelinq_stream.h"

namespace tavelo::stagelinq {

void StreamParser::feed(core::ByteSpan bytes) {
    if (broken()) return;
    // Drop what was handed out once it is most of the buffer, so a long stream stays small.
    if (_pos > 0 && _pos * 2 >= _buf.size()) {
        _buf.erase(_buf.begin(), _buf.begin() + static_cast<std::ptrdiff_t>(_pos));
        _pos = 0;
    }
    _buf.insert(_buf.end(), bytes.begin(), bytes.end());
}

std::optional<StreamMessage> StreamParser::_take(std::size_t skip, std::size_t n, bool greeting) {
    if (buffered() < skip + n) return std::nullopt;
    const auto from = _buf.begin() + static_cast<std::ptrdiff_t>(_pos + skip);
    StreamMessage m{greeting, Bytes(from, from + static_cast<std::ptrdiff_t>(n))};
    _pos += skip + n;
    _started = true;
    return m;
}

std::optional<StreamMessage> StreamParser::next() {
    if (broken()) return std::nullopt;
    const core::ByteSpan rest(_buf.data() + _pos, buffered());
    core::ByteReader r(rest);
    auto head = r.u32_be();
    if (!head) return std::nullopt;
    const bool greeting = _framing == Framing::service && !_started && *head == 0;
    if (_framing == Framing::main || greeting) {
        auto len = main_message_length(rest);
        if (!len.error.empty()) {
            _error = len.error;
            return std::nullopt;
        }
        if (!len.length) return std::nullopt;
        return _take(0, *len.length, greeting);
    }
    if (*head > MAX_FRAME) {
        _error = "frame of " + std::to_string(*head) + " bytes";
        return std::nullopt;
    }
    // The length field is skipped but consumed with its payload: a head of 5 waits for 9 unread
    // bytes, then moves _pos by 9.
    return _take(4, *head, false);
}

}  // namespace tavelo::stagelinq
