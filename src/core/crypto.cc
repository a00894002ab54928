/*
 * Wraps libsodium to make random hex strings, HMAC-SHA256 codes, constant-time comparisons and
 * base64 text in two alphabets. Each public function has the library initialised before using it,
 * directly or through the shared encode and decode helpers, so callers need no set-up call.
 */
#include "core/crypto.h"

#include <sodium.h>

#include "core/fatal.h"

namespace larko {
namespace {

void ensure_sodium() {
  // A function-local static is initialised once, even when threads race here. sodium_init returns
  // 1 when already initialised, so only a negative result is a failure.
  static const bool ready = sodium_init() >= 0;
  if (!ready) fatal("OS random generator");
}

std::optional<std::string> decode(std::string_view text, int variant) {
  ensure_sodium();
  // libsodium maps some bytes above 0x7f to alphabet values instead of
  // refusing them; no alphabet holds such a byte.
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  // Room for three bytes per full group of four characters, plus three for an unpadded tail: 6
  // characters give 6 bytes of room and decode to 4.
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  size_t length = 0;
  // With no end pointer libsodium refuses input it did not consume entirely,
  // and it checks that the unused trailing bits are zero.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), nullptr, &length, nullptr, variant) != 0)
    return std::nullopt;
  bytes.resize(length);
  return bytes;
}

}  // namespace

std::string random_hex(std::size_t n) {
  ensure_sodium();
  std::string bytes(n, '\0');
  randombytes_buf(bytes.data(), n);
  // sodium_bin2hex also writes a closing NUL, hence the extra character dropped below: n = 16
  // gives 32 digits.
  std::string hex(2 * n + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(bytes.data()), n);
  hex.pop_back();
  return hex;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  ensure_sodium();
  crypto_auth_hmacsha256_state state;
  // The init/update/final form accepts a key of any length, unlike the one-shot call with its
  // fixed key size.
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()),
                              key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()),
                                message.size());
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_final(&state, mac);
  char hex[2 * sizeof mac + 1];
  sodium_bin2hex(hex, sizeof hex, mac, sizeof mac);
  return std::string(hex, 2 * sizeof mac);
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  ensure_sodium();
  // sodium_memcmp reads the same number of bytes from both sides, so unequal lengths must return
  // first.
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

std::string encode(std::string_view bytes, int variant) {
  ensure_sodium();
  // The length macro counts the NUL: one byte needs 3 without padding, 5 with it.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), variant);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  return encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::string base64_encode(std::string_view bytes) {
  return encode(bytes, sodium_base64_VARIANT_ORIGINAL);
}

// Padding is refused here and required by base64_decode: "QQ" decodes only here, "QQ==" only
// there.
std::optional<std::string> base64url_decode(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::optional<std::string> base64_decode(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_ORIGINAL);
}

}  // namespace larko
