/*
 * Reads version texts into numbers and orders them along two paths that meet only in the digit
 * reader, parse_piece. The loose path accepts whatever it is given and puts 0 where a piece does
 * not read as a number, so it has no error to report. The strict path first parses into a SemVer
 * or an error text, and only parsed values are then compared. Nothing here keeps state between
 * calls.
 */
#include "updater/version.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <tuple>

#include "core/text.h"

namespace larko::updater {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An unsigned 64-bit decimal number with at most one leading "+".
std::optional<std::uint64_t> parse_piece(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a final 5 still fits and gives the largest 64-bit value,
    // while a final 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

struct Loose {
  std::vector<std::uint64_t> pieces;
  bool pre_release = false;
};

Loose read_loose(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  Loose version;
  // The suffix goes before the split at dots, so "1.0.0-rc.1" yields the pieces 1, 0, 0 and not a
  // fourth one.
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = true;
    text = text.substr(0, dash);
  }
  for (;;) {
    std::size_t dot = text.find('.');
    // Without a dot the piece is the whole rest, so even empty text gives one piece, 0.
    version.pieces.push_back(parse_piece(text.substr(0, dot)).value_or(0));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return version;
}

// A numeric semver identifier: digits, no leading zero unless it is "0".
std::optional<std::uint64_t> numeric_identifier(std::string_view text) {
  // Digits are checked here first because parse_piece alone would let a leading "+" through.
  if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  return parse_piece(text);
}

bool valid_identifier(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return is_alnum(c) || c == '-'; });
}

// Empty parts are kept: "a..b" gives "a", "" and "b", which is how callers notice a doubled or
// trailing separator. The parts are views into the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t next = text.find(at);
    parts.push_back(text.substr(0, next));
    if (next == std::string_view::npos) return parts;
    text.remove_prefix(next + 1);
  }
}

}  // namespace

bool loosely_newer(std::string_view a, std::string_view b) {
  const Loose x = read_loose(a), y = read_loose(b);
  const std::size_t n = std::max(x.pieces.size(), y.pieces.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The shorter version is padded with zeros, so "1.2" ties with "1.2.0".
    const std::uint64_t p = i < x.pieces.size() ? x.pieces[i] : 0;
    const std::uint64_t q = i < y.pieces.size() ? y.pieces[i] : 0;
    if (p != q) return p > q;
  }
  return y.pre_release && !x.pre_release;
}

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  // The text is cut down below, so the error quotes this untouched view.
  const std::string_view original = text;
  auto fail = [original](std::string_view why) {
    // The text may come from a server: quoted short and printable.
    return std::unexpected("not a semantic version (" + std::string(why) +
                           "): " + printable(original, 64));
  };
  if (text.starts_with('v')) text.remove_prefix(1);
  SemVer version;
  // Build metadata comes off first because it may hold a "-" itself: "1.0.0+a-b" has no
  // pre-release.
  if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    for (std::string_view id : split(version.build, '.'))
      if (!valid_identifier(id)) return fail("bad build metadata");
    text = text.substr(0, plus);
  }
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split(text.substr(dash + 1), '.')) {
      if (!valid_identifier(id)) return fail("bad pre-release");
      // All digits yet no number means a leading zero or a value beyond 64 bits. Refusing both
      // here lets compare_semver take a parsed identifier that is not numeric as alphanumeric.
      if (std::all_of(id.begin(), id.end(), is_digit) && !numeric_identifier(id))
        return fail("bad pre-release");
      version.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  std::vector<std::string_view> core = split(text, '.');
  if (core.size() != 3) return fail("expected three numbers");
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto number = numeric_identifier(core[i]);
    if (!number) return fail("bad number");
    *fields[i] = *number;
  }
  return version;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0)
    return c;
  // A release ranks above its own pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  const std::size_t n = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Both numeric compare by value, so beta.2 comes before beta.11.
    auto x = numeric_identifier(a.pre[i]), y = numeric_identifier(b.pre[i]);
    if (x && y) {
      if (*x != *y) return *x <=> *y;
    } else if (x || y) {
      // Numeric identifiers sort before alphanumeric ones.
      return x ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a.pre[i].compare(b.pre[i]); c != 0) {
      // Compared as text, so "rc10" sorts before "rc2".
      return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
  }
  // All shared identifiers are equal, so the longer list ranks higher: alpha comes before alpha.1.
  return a.pre.size() <=> b.pre.size();
}

// Looks at length and characters only, so "x.y" passes although parse_semver refuses it.
bool is_release_version(std::string_view version) {
  if (version.empty() || version.size() > 40) return false;
  return std::all_of(version.begin(), version.end(),
                     [](char c) { return is_alnum(c) || c == '+' || c == '-' || c == '.'; });
}

}  // namespace larko::updater
