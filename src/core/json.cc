/*
 * Writes JSON values as text and reads text back behind a gate on size and nesting. parse_json
 * hands the parser only text that json_limit_exceeded let pass, and turns the parser's exceptions
 * into the error side of its result. The lookups answer nothing or false for a value of another
 * kind instead of throwing.
 */
#include "core/json.h"

namespace larko {

std::string to_pretty_json(const Json& value) {
  // Invalid UTF-8 inside a string is written as U+FFFD; the library's default handler would throw
  // here.
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string to_compact_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<Json, std::string> parse_json(std::string_view text, const JsonLimits& limits) {
  if (auto exceeded = json_limit_exceeded(text, limits)) return std::unexpected(*exceeded);
  try {
    return Json::parse(text);
  } catch (const Json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

bool json_nests_deeper_than(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character cannot end the string
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The bracket is counted before the comparison, so with a limit of 2 the third open one ends
      // the scan.
      if (++depth > max_depth) return true;
    } else if (c == ']' || c == '}') {
      // Stray closers take the depth below zero; the parser refuses such text at the first of
      // them.
      --depth;
    }
  }
  return false;
}

std::optional<std::string> json_limit_exceeded(std::string_view text, const JsonLimits& limits) {
  // Size is checked first, so the scan below covers at most `max_bytes`.
  if (text.size() > limits.max_bytes)
    return "larger than " + std::to_string(limits.max_bytes) + " bytes";
  if (json_nests_deeper_than(text, limits.max_depth))
    return "nested deeper than " + std::to_string(limits.max_depth) + " levels";
  return std::nullopt;
}

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_unsigned_integer(const Json& value) {
  // Parsed text without a sign is unsigned; values built in code from an int
  // are signed, so accept those when they are not negative.
  return value.is_number_unsigned() ||
         (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

}  // namespace larko
