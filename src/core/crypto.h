#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace larko {

/// `n` bytes from the operating system's random generator as 2n lowercase
/// hexadecimal digits. Ends the process with "OS random generator" when the
/// generator cannot be used.
std::string random_hex(std::size_t n);

/// HMAC-SHA256 of `message` keyed with the bytes of `key`, as 64 lowercase
/// hexadecimal digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

/// Compares two texts in time that depends only on their lengths.
bool equal_constant_time(std::string_view a, std::string_view b);

/// Base64url (RFC 4648 section 5) without padding.
std::string base64url_encode(std::string_view bytes);

/// Strict base64url decoding: padding, characters outside the alphabet,
/// impossible lengths and non-zero trailing bits are refused.
std::optional<std::string> base64url_decode(std::string_view text);

/// Plain base64 with padding (RFC 4648 section 4).
std::string base64_encode(std::string_view bytes);

/// Plain base64 with padding (RFC 4648 section 4), strict like the above.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace larko
