// libFuzzer target: djay's blob scanner and every per-collection reader over arbitrary bytes.
// Beyond the sanitizers' checks it traps when a result breaks what the scanner promises (a
// string outside the input or holding a tag byte, an array count above the limit).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sources/djay/djay_blob.h"
#include "sources/djay/djay_records.h"

using namespace tavelo::djay;

namespace {

void _check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes blob(data, size);
    const auto* begin = reinterpret_cast<const char*>(data);
    for (auto s : blob_strings(blob)) {
        _check(!s.empty() && s.data() > begin && s.data() + s.size() < begin + size);
        _check(s.find('\0') == std::string_view::npos && s.find('\x08') == std::string_view::npos);
    }
    auto item = read_media_item(blob);
    _check(item.genre_count <= MAX_ARRAY_ELEMENTS);
    if (auto uri = read_location_uri(blob)) file_uri_to_path(*uri);
    file_uri_to_path(std::string_view(begin, size));
    read_genre_name(blob);
    read_playlist(blob);
    read_playlist_item(blob);
    read_history_item(blob);
    key_signature_index_to_camelot(key_signature_index(blob));
    decode_utf8(std::string_view(begin, size));
    return 0;
}
