#pragma once

// What the support bundle hides: the secrets of the configuration and of
// every text it carries. Masking errs towards hiding: a member that only
// looks like a secret is masked too.

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace larko::support {

/// What stands in for every masked value and part of an address.
inline constexpr char kMasked[] = "(masked)";

/// True when a member's name suggests a secret: one of its words (split at
/// `_`, `-`, `.`, spaces and lower-to-upper case changes, compared in lower
/// case) is key, token, password, passwd, passphrase, secret, credential,
/// auth, authorization, cookie, pin or claim (the linking code), singular or
/// plural; or the whole name in lower case contains token, password, passwd,
/// passphrase, secret or credential, or ends with key or keys (apikey,
/// accesstoken, clientsecret written in one word).
bool is_secret_name(std::string_view name);

/// `url` with its user info (everything between "//" and the last "@"), its
/// query and its fragment masked, when it begins with a scheme ("https:",
/// "wss:", "mailto:"); anything else comes back as it is. The parts taken
/// out are added to `removed` when given.
std::string mask_url(std::string_view url, std::vector<std::string>* removed = nullptr);

/// `text` with every address in it ("scheme://" up to white space, a quote
/// or an angle bracket) masked as mask_url does.
std::string mask_urls_in_text(std::string_view text, std::vector<std::string>* removed = nullptr);

/// A configuration-like value with its secrets masked, and the secret texts
/// that were taken out of it.
struct MaskedJson {
  Json value;
  std::vector<std::string> secrets;
};

/// Masks, at any depth, the value of every member whose name suggests a
/// secret (the whole value, whatever its type, becomes kMasked), and every
/// address in every other string (mask_url for a string that begins with a
/// scheme, mask_urls_in_text for the rest).
MaskedJson mask_json(const Json& value);

/// Secrets shorter than this are masked where they stand but not looked for
/// in other texts, where they would hide ordinary words and numbers.
inline constexpr std::size_t kMinScrubbedSecret = 8;

/// `text` for the bundle: its addresses masked, every one of `secrets` (of
/// at least kMinScrubbedSecret characters) replaced by kMasked wherever it
/// occurs, and the hexadecimal value after any "LARKO_SHELL_KEY" masked.
std::string scrub_text(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace larko::support
