// The encrypted page format of rekordbox 6/7's master database (SQLCipher 4 defaults), and the
// transform of one page back to the plain SQLite page.
//
// The file is a sequence of PAGE_SIZE pages. Page n (1-based):
//
//   page 1:  +--------+------------------------------------+---------+------------------+
//            | salt   | AES-256-CBC ciphertext             | IV      | HMAC-SHA512      |
//            | 16     | 4096 - 16 - 80 = 4000              | 16      | 64               |
//            +--------+------------------------------------+---------+------------------+
//   page n:  +-------------------------------------------------+---------+------------------+
//            | AES-256-CBC ciphertext  4096 - 80 = 4016        | IV  16  | HMAC-SHA512  64  |
//            +-------------------------------------------------+---------+------------------+
//
//   cipher key = PBKDF2-HMAC-SHA512(passphrase text, salt, 256000 iterations, 32 bytes)
//   HMAC key   = PBKDF2-HMAC-SHA512(cipher key, salt XOR 0x3a, 2 iterations, 32 bytes)
//   HMAC       = HMAC-SHA512(HMAC key, ciphertext || IV || n as 4 bytes little-endian)
//
// The plain page is the decrypted text in the same place, with the 80 reserved bytes kept as
// they are; page 1 starts with SQLite's 16-byte header text where the salt was. Frames of the
// -wal file carry pages in the same format.
//
// PageKeys is immutable after construction and may be shared between threads; a PageDecoder
// holds OpenSSL contexts and belongs to one thread at a time.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace tavelo::rekordbox {

inline constexpr std::size_t PAGE_SIZE = 4096;
inline constexpr std::size_t SALT_SIZE = 16;
inline constexpr std::size_t IV_SIZE = 16;
inline constexpr std::size_t HMAC_SIZE = 64;
inline constexpr std::size_t RESERVED_SIZE = IV_SIZE + HMAC_SIZE;  // 80
inline constexpr std::size_t KEY_SIZE = 32;
inline constexpr int KDF_ITERATIONS = 256000;
inline constexpr int HMAC_KDF_ITERATIONS = 2;
inline constexpr std::uint8_t HMAC_SALT_MASK = 0x3a;
// The text every plain SQLite file starts with ("SQLite format 3" and a NUL).
inline constexpr std::string_view SQLITE_HEADER{"SQLite format 3\0", 16};

using Salt = std::array<std::uint8_t, SALT_SIZE>;

// Both keys of one database, derived from the passphrase and the file's salt. Derivation costs
// KDF_ITERATIONS rounds of HMAC-SHA512: do it once per open, never per page.
class PageKeys {
  public:
    PageKeys(std::string_view passphrase, const Salt& salt);
    ~PageKeys();
    PageKeys(const PageKeys&) = delete;
    PageKeys& operator=(const PageKeys&) = delete;

    const Salt& salt() const { return _salt; }
    std::span<const std::uint8_t, KEY_SIZE> cipher_key() const { return _cipher; }
    std::span<const std::uint8_t, KEY_SIZE> hmac_key() const { return _hmac; }
    // Whether these keys were derived from `passphrase` and `salt` (to reuse them).
    bool derived_from(std::string_view passphrase, const Salt& salt) const;

  private:
    Salt _salt;
    std::array<std::uint8_t, 32> _passphrase_digest;  // SHA-256, to compare without keeping it
    std::array<std::uint8_t, KEY_SIZE> _cipher;
    std::array<std::uint8_t, KEY_SIZE> _hmac;
};

// The salt is the first SALT_SIZE bytes of the file.
Salt salt_of(std::span<const std::uint8_t> first_page);

// Checks and decrypts pages with one set of keys.
class PageDecoder {
  public:
    explicit PageDecoder(const PageKeys& keys);
    ~PageDecoder();
    PageDecoder(const PageDecoder&) = delete;
    PageDecoder& operator=(const PageDecoder&) = delete;

    // Checks the HMAC of encrypted page `page_no` (1-based); on a match writes the plain page
    // to `out` and returns true. On a mismatch returns false and leaves `out` unspecified.
    // Both spans must be PAGE_SIZE bytes.
    bool decode(std::span<const std::uint8_t> page, std::uint32_t page_no,
                std::span<std::uint8_t> out);

    // Only the HMAC check.
    bool verify(std::span<const std::uint8_t> page, std::uint32_t page_no);

  private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace tavelo::rekordbox
