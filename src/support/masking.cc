/*
 * Replaces secrets in JSON, URLs and free text with kMasked. mask_json works on a copy of a
 * document: it picks members by name, looks for URLs in the other strings, and returns the texts
 * it took out along with the result. scrub_text uses such texts to hide the same values where no
 * name marks them, as in a log. A document therefore has to be masked before the texts that may
 * repeat its secrets are scrubbed. Both paths rely on mask_url for a single address.
 */
#include "support/masking.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/text.h"

namespace larko::support {
namespace {

// Words that make a member's name a secret's, and what a name written in
// one word may contain.
constexpr std::array<std::string_view, 21> kSecretWords = {
    "key",           "keys",        "token",   "tokens",  "password",   "passwords",   "passwd",
    "passphrase",    "passphrases", "secret",  "secrets", "credential", "credentials", "auth",
    "authorization", "cookie",      "cookies", "pin",     "pins",       "claim",       "claims"};
// These match anywhere in a name, so short words stay out: "pin" would also hit "shipping", and
// "auth" would hit "author".
constexpr std::array<std::string_view, 6> kSecretParts = {"token",      "password", "passwd",
                                                          "passphrase", "secret",   "credential"};

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_lower(c) || is_upper(c) || is_digit(c); }
bool is_scheme_char(char c) { return is_alnum(c) || c == '+' || c == '-' || c == '.'; }

// "apiKey", "API_KEY", "x-api-key", "APIKey2" → api, key (and 2).
std::vector<std::string> words_of(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  auto finish = [&] {
    if (!word.empty()) words.push_back(ascii_lower(word));
    word.clear();
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!is_alnum(c)) {
      finish();
      continue;
    }
    if (!word.empty()) {
      const char before = word.back();
      const bool next_lower = i + 1 < name.size() && is_lower(name[i + 1]);
      // A word ends before a capital that follows a small letter or digit ("api|Key"), before the
      // last capital of a run when a small letter follows ("API|Key"), and where letters and
      // digits meet ("Key|2"). Without the look ahead, "APIKey" would stay the one word "apikey".
      if ((is_upper(c) && (is_lower(before) || is_digit(before))) ||
          (is_upper(c) && is_upper(before) && next_lower) || (is_digit(c) != is_digit(before)))
        finish();
    }
    word.push_back(c);
  }
  finish();
  return words;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The length of the scheme and its colon at the start of `text`, 0 when it
// does not begin with one.
std::size_t scheme_length(std::string_view text) {
  if (text.empty() || !(is_lower(text[0]) || is_upper(text[0]))) return 0;
  std::size_t i = 1;
  while (i < text.size() && is_scheme_char(text[i])) ++i;
  return i < text.size() && text[i] == ':' ? i + 1 : 0;
}

bool ends_address(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would pass as
  // control characters, ending an address at its first non-ASCII letter.
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

void note(std::vector<std::string>* removed, std::string_view part) {
  // `removed` may be null when only the masked text is wanted.
  if (removed && !part.empty()) removed->emplace_back(part);
}

// Every string inside `value` (numbers as their text): what a masked
// member held.
void collect_texts(const Json& value, std::vector<std::string>& out) {
  // A number is kept as it is written in JSON, so a masked 482913 can be found as "482913" in a
  // log. Booleans and null add nothing.
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_number()) {
    out.push_back(value.dump());
  } else if (value.is_structured()) {
    for (const Json& inner : value) collect_texts(inner, out);
  }
}

std::string mask_string(std::string_view text, std::vector<std::string>& secrets) {
  if (scheme_length(text) > 0) return mask_url(text, &secrets);
  return mask_urls_in_text(text, &secrets);
}

void mask_in_place(Json& value, std::vector<std::string>& secrets) {
  if (value.is_object()) {
    for (auto& [name, member] : value.items()) {
      if (is_secret_name(name)) {
        // The texts must be collected first, as the assignment destroys them. The whole value
        // goes, whatever its type: {"auth":{"user":"u","pin":1234}} becomes {"auth":"(masked)"},
        // with "u" and "1234" collected.
        collect_texts(member, secrets);
        member = kMasked;
      } else {
        mask_in_place(member, secrets);
      }
    }
  } else if (value.is_array()) {
    for (Json& item : value) mask_in_place(item, secrets);
  } else if (value.is_string()) {
    value = mask_string(value.get<std::string>(), secrets);
  }
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // The search goes on after the inserted mark, so a text that occurs within the mark itself
  // cannot make this loop forever.
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// The hexadecimal run after each "LARKO_SHELL_KEY" ("=…", "\":\"…").
void mask_shell_key_values(std::string& text) {
  constexpr std::string_view kName = "LARKO_SHELL_KEY";
  for (std::size_t at = text.find(kName); at != std::string::npos; at = text.find(kName, at + 1)) {
    std::size_t value = at + kName.size();
    // Up to four separators are skipped, enough for "=" as well as for the quote, colon, space and
    // quote of a JSON member.
    for (int skipped = 0; skipped < 4 && value < text.size(); ++skipped) {
      const char c = text[value];
      if (c != '=' && c != ':' && c != '"' && c != '\'' && c != ' ') break;
      ++value;
    }
    std::size_t end = value;
    while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
    // Shorter runs are left, since ordinary words can be hexadecimal too, such as "added" after
    // the name.
    if (end - value >= 16) text.replace(value, end - value, kMasked);
  }
}

}  // namespace

bool is_secret_name(std::string_view name) {
  // Three tests, from narrow to wide: "apiKey" has the word "key", "accesstoken" only contains
  // "token", and "apikey" only ends in "key". "keyboard" passes all three and stays readable,
  // while "monkey" is masked because of its ending.
  for (const std::string& word : words_of(name))
    if (std::find(kSecretWords.begin(), kSecretWords.end(), word) != kSecretWords.end())
      return true;
  const std::string lower = ascii_lower(name);
  for (std::string_view part : kSecretParts)
    if (lower.find(part) != std::string::npos) return true;
  return ends_with(lower, "key") || ends_with(lower, "keys");
}

std::string mask_url(std::string_view url, std::vector<std::string>* removed) {
  const std::size_t scheme = scheme_length(url);
  if (scheme == 0) return std::string(url);
  std::string out(url.substr(0, scheme));
  std::size_t at = scheme;
  if (url.substr(at, 2) == "//") {
    out += "//";
    at += 2;
    // Up to the last "@", whatever comes before it: a password with a "/",
    // "?" or "#" that was not escaped is still hidden whole.
    const std::size_t user_end = url.rfind('@');
    if (user_end != std::string_view::npos && user_end >= at) {
      note(removed, url.substr(at, user_end - at));
      out += kMasked;
      at = user_end;
    }
  }
  const std::string_view rest = url.substr(at);
  const std::size_t hash = rest.find('#');
  // The query is looked for only before the "#", because a later "?" belongs to the fragment:
  // "/p#a?b" has no query. If neither is found, both positions are npos and the whole rest is
  // copied below.
  const std::size_t query = rest.substr(0, hash).find('?');
  const std::size_t plain_end = std::min(query, hash);
  out.append(rest.substr(0, plain_end));
  if (query != std::string_view::npos) {
    const std::string_view text = rest.substr(
        query + 1, hash == std::string_view::npos ? std::string_view::npos : hash - query - 1);
    out += '?';
    // A bare "?" gets no mark, as nothing was hidden.
    if (!text.empty()) out += kMasked;
    note(removed, text);
  }
  if (hash != std::string_view::npos) {
    const std::string_view text = rest.substr(hash + 1);
    out += '#';
    if (!text.empty()) out += kMasked;
    note(removed, text);
  }
  return out;
}

std::string mask_urls_in_text(std::string_view text, std::vector<std::string>* removed) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t mark = text.find("://"); mark != std::string_view::npos;
       mark = text.find("://", mark + 3)) {
    if (mark < copied) continue;
    std::size_t start = mark;
    while (start > copied && is_scheme_char(text[start - 1])) --start;
    // A scheme begins with a letter: "2https://" is "2" and "https://".
    while (start < mark && !(is_lower(text[start]) || is_upper(text[start]))) ++start;
    if (start == mark) continue;
    std::size_t end = mark + 3;
    while (end < text.size() && !ends_address(text[end])) ++end;
    out.append(text.substr(copied, start - copied));
    out += mask_url(text.substr(start, end - start), removed);
    copied = end;
    mark = end > 3 ? end - 3 : end;
  }
  out.append(text.substr(copied));
  return out;
}

MaskedJson mask_json(const Json& value) {
  MaskedJson masked{value, {}};
  mask_in_place(masked.value, masked.secrets);
  return masked;
}

std::string scrub_text(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out = mask_urls_in_text(text);
  // Texts shorter than kMinScrubbedSecret are passed over: replacing something like a single digit
  // would fill a log with marks.
  std::vector<std::string_view> longest_first;
  for (const std::string& secret : secrets)
    if (secret.size() >= kMinScrubbedSecret && secret != kMasked) longest_first.push_back(secret);
  // A secret that holds another is replaced whole before the shorter one.
  std::sort(longest_first.begin(), longest_first.end(),
            [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  for (std::string_view secret : longest_first) replace_all(out, secret, kMasked);
  // Catches a shell key that is not among `secrets`. One already replaced above now starts with
  // "(", which is not hexadecimal, and is left alone.
  mask_shell_key_values(out);
  return out;
}

}  // namespace larko::support
