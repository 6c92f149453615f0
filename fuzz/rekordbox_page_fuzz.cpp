// libFuzzer target: one encrypted page of rekordbox's master database through the HMAC check
// and the decryption.
//
//   input:  page number (uint32 LE) | mode (1 byte) | the page's bytes
//
// With mode bit 0 set the harness first signs the page with the keys' HMAC, so that arbitrary
// ciphertext reaches the decryption; otherwise the page goes in as it came, and only a page that
// carries its own valid HMAC decodes. Beyond the sanitizers' checks it traps when a result
// breaks what the decoder promises: a page of another size never decodes, decode succeeds
// exactly when verify does, and a decoded page keeps its reserved bytes (page 1 also gains
// SQLite's header text).
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/bytes.h"
#include "sources/rekordbox/sqlcipher_page.h"

using namespace tavelo;
using namespace tavelo::rekordbox;

namespace {

void _check(bool ok) {
    if (!ok) __builtin_trap();
}

// Derived once: the derivation costs 256,000 rounds.
const PageKeys& _keys() {
    static const PageKeys keys("fuzz passphrase", Salt{});
    return keys;
}

// Writes the HMAC the decoder expects over the page's ciphertext, IV and number.
void _sign(std::vector<std::uint8_t>& page, std::uint32_t page_no) {
    const std::size_t from = page_no == 1 ? SALT_SIZE : 0;
    const std::size_t signed_end = PAGE_SIZE - HMAC_SIZE;
    core::ByteWriter number;
    number.u32_le(page_no);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA512";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    std::size_t n = 0;
    const bool ok = EVP_MAC_init(ctx, _keys().hmac_key().data(), KEY_SIZE, params) == 1 &&
                    EVP_MAC_update(ctx, page.data() + from, signed_end - from) == 1 &&
                    EVP_MAC_update(ctx, number.data().data(), number.size()) == 1 &&
                    EVP_MAC_final(ctx, page.data() + signed_end, &n, HMAC_SIZE) == 1;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    _check(ok && n == HMAC_SIZE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    core::ByteReader in({data, size});
    const auto page_no = in.u32_le();
    const auto mode = in.u8();
    if (!page_no || !mode) return 0;
    std::vector<std::uint8_t> page(in.bytes().begin() + in.position(), in.bytes().end());
    if ((*mode & 1) && page.size() == PAGE_SIZE) _sign(page, *page_no);

    static PageDecoder decoder(_keys());
    std::vector<std::uint8_t> out(PAGE_SIZE, 0xAB);
    const bool verified = decoder.verify(page, *page_no);
    const bool decoded = decoder.decode(page, *page_no, out);
    _check(verified == decoded);
    if (page.size() != PAGE_SIZE) _check(!decoded);
    if ((*mode & 1) && page.size() == PAGE_SIZE) _check(decoded);
    if (decoded) {
        _check(std::memcmp(out.data() + PAGE_SIZE - RESERVED_SIZE,
                           page.data() + PAGE_SIZE - RESERVED_SIZE, RESERVED_SIZE) == 0);
        if (*page_no == 1)
            _check(std::memcmp(out.data(), SQLITE_HEADER.data(), SQLITE_HEADER.size()) == 0);
    }
    return 0;
}
