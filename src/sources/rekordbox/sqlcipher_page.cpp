#include "sources/rekordbox/sqlcipher_page.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "core/bytes.h"

namespace tavelo::rekordbox {
namespace {

constexpr std::size_t PAGE1_OFFSET = SALT_SIZE;  // where page 1's ciphertext starts
constexpr std::size_t CONTENT_END = PAGE_SIZE - RESERVED_SIZE;

void _fail(const char* what) { throw std::runtime_error(std::string("libcrypto: ") + what); }

void _pbkdf2(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt,
             int iterations, std::span<std::uint8_t> out) {
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(secret.data()),
                          static_cast<int>(secret.size()), salt.data(),
                          static_cast<int>(salt.size()), iterations, EVP_sha512(),
                          static_cast<int>(out.size()), out.data()) != 1)
        _fail("PBKDF2 failed");
}

std::array<std::uint8_t, 32> _sha256(std::string_view s) {
    std::array<std::uint8_t, 32> d{};
    unsigned n = 0;
    if (EVP_Digest(s.data(), s.size(), d.data(), &n, EVP_sha256(), nullptr) != 1)
        _fail("SHA-256 failed");
    return d;
}

// The parts of one encrypted page (see the diagram in the header), as views into it; absent
// when the page is not PAGE_SIZE bytes.
struct PageParts {
    core::ByteSpan content;  // the ciphertext
    core::ByteSpan iv;
    core::ByteSpan hmac;
    core::ByteSpan signed_part;  // ciphertext and IV: what the HMAC covers
};

std::optional<PageParts> _split(core::ByteSpan page, std::uint32_t page_no) {
    if (page.size() != PAGE_SIZE) return std::nullopt;
    core::ByteReader r(page);
    r.skip(page_no == 1 ? PAGE1_OFFSET : 0);
    const std::size_t from = r.position();
    PageParts p;
    p.content = r.take(CONTENT_END - from).value_or(core::ByteSpan{});
    p.iv = r.take(IV_SIZE).value_or(core::ByteSpan{});
    p.hmac = r.take(HMAC_SIZE).value_or(core::ByteSpan{});
    if (r.failed() || !r.at_end()) return std::nullopt;
    p.signed_part = page.subspan(from, p.content.size() + p.iv.size());
    return p;
}

bool _hmac_matches(EVP_MAC_CTX* hmac, const PageParts& parts, std::uint32_t page_no) {
    const std::uint8_t number[4] = {
        static_cast<std::uint8_t>(page_no), static_cast<std::uint8_t>(page_no >> 8),
        static_cast<std::uint8_t>(page_no >> 16), static_cast<std::uint8_t>(page_no >> 24)};
    std::array<std::uint8_t, HMAC_SIZE> tag{};
    std::size_t n = 0;
    // A null key re-starts the MAC with the key already set.
    if (EVP_MAC_init(hmac, nullptr, 0, nullptr) != 1 ||
        EVP_MAC_update(hmac, parts.signed_part.data(), parts.signed_part.size()) != 1 ||
        EVP_MAC_update(hmac, number, sizeof number) != 1 ||
        EVP_MAC_final(hmac, tag.data(), &n, tag.size()) != 1 || n != HMAC_SIZE)
        _fail("HMAC-SHA512 failed");
    return CRYPTO_memcmp(tag.data(), parts.hmac.data(), HMAC_SIZE) == 0;
}

}  // namespace

PageKeys::PageKeys(std::string_view passphrase, const Salt& salt)
    : _salt(salt), _passphrase_digest(_sha256(passphrase)) {
    _pbkdf2({reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size()}, salt,
            KDF_ITERATIONS, _cipher);
    Salt hmac_salt = salt;
    for (auto& b : hmac_salt) b ^= HMAC_SALT_MASK;
    _pbkdf2(_cipher, hmac_salt, HMAC_KDF_ITERATIONS, _hmac);
}

PageKeys::~PageKeys() {
    OPENSSL_cleanse(_cipher.data(), _cipher.size());
    OPENSSL_cleanse(_hmac.data(), _hmac.size());
}

bool PageKeys::derived_from(std::string_view passphrase, const Salt& salt) const {
    return salt == _salt && _sha256(passphrase) == _passphrase_digest;
}

Salt salt_of(std::span<const std::uint8_t> first_page) {
    core::ByteReader r(first_page);
    auto salt = r.array<SALT_SIZE>();
    if (!salt) throw std::invalid_argument("page shorter than the salt");
    return *salt;
}

struct PageDecoder::Impl {
    EVP_CIPHER* cipher = nullptr;
    EVP_CIPHER_CTX* aes = nullptr;
    EVP_MAC* mac = nullptr;
    EVP_MAC_CTX* hmac = nullptr;

    ~Impl() {
        EVP_MAC_CTX_free(hmac);
        EVP_MAC_free(mac);
        EVP_CIPHER_CTX_free(aes);
        EVP_CIPHER_free(cipher);
    }
};

PageDecoder::PageDecoder(const PageKeys& keys) : _impl(std::make_unique<Impl>()) {
    auto& m = *_impl;
    m.cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    m.aes = EVP_CIPHER_CTX_new();
    m.mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!m.cipher || !m.aes || !m.mac) _fail("AES-256-CBC or HMAC is not available");
    m.hmac = EVP_MAC_CTX_new(m.mac);
    if (!m.hmac) _fail("cannot create an HMAC context");
    char digest[] = "SHA512";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(m.hmac, keys.hmac_key().data(), KEY_SIZE, params) != 1)
        _fail("cannot key HMAC-SHA512");
    std::array<std::uint8_t, IV_SIZE> zero_iv{};
    if (EVP_DecryptInit_ex2(m.aes, m.cipher, keys.cipher_key().data(), zero_iv.data(), nullptr) !=
        1)
        _fail("cannot key AES-256-CBC");
    EVP_CIPHER_CTX_set_padding(m.aes, 0);
}

PageDecoder::~PageDecoder() = default;

bool PageDecoder::verify(std::span<const std::uint8_t> page, std::uint32_t page_no) {
    const auto parts = _split(page, page_no);
    return parts && _hmac_matches(_impl->hmac, *parts, page_no);
}

bool PageDecoder::decode(std::span<const std::uint8_t> page, std::uint32_t page_no,
                         std::span<std::uint8_t> out) {
    const auto parts = _split(page, page_no);
    if (out.size() != PAGE_SIZE || !parts || !_hmac_matches(_impl->hmac, *parts, page_no))
        return false;
    auto& m = *_impl;
    const std::size_t from = CONTENT_END - parts->content.size();
    int len = 0, tail = 0;
    if (EVP_DecryptInit_ex2(m.aes, nullptr, nullptr, parts->iv.data(), nullptr) != 1 ||
        EVP_DecryptUpdate(m.aes, out.data() + from, &len, parts->content.data(),
                          static_cast<int>(parts->content.size())) != 1 ||
        EVP_DecryptFinal_ex(m.aes, out.data() + from + len, &tail) != 1 ||
        static_cast<std::size_t>(len + tail) != parts->content.size())
        _fail("AES-256-CBC failed");
    if (page_no == 1) std::memcpy(out.data(), SQLITE_HEADER.data(), SQLITE_HEADER.size());
    std::memcpy(out.data() + CONTENT_END, page.data() + CONTENT_END, RESERVED_SIZE);
    return true;
}

}  // namespace tavelo::rekordbox
