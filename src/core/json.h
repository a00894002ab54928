#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace larko {

/// JSON values. Objects keep their members in ascending byte order of their
/// names, which is the order every file and line the shell writes uses.
using Json = nlohmann::json;

/// Two-space indentation, members in ascending byte order, no final line
/// feed: the form of the configuration, the runtime file and the records.
std::string to_pretty_json(const Json& value);

/// One line, no spaces: the form of helper lines and command answers.
std::string to_compact_json(const Json& value);

/// Limits for every JSON text the shell reads (a page, a server, a file,
/// the agent): checked on the text before anything is parsed, because
/// copying and writing a value recurse once per level of nesting.
struct JsonLimits {
  std::size_t max_bytes = 1 << 20;
  int max_depth = 64;
};

/// The one JSON reader: refuses text beyond `limits` ("larger than 1048576
/// bytes", "nested deeper than 64 levels") before parsing it, so no value
/// the shell holds nests deeper than `max_depth`; otherwise the error is the
/// parser's message.
std::expected<Json, std::string> parse_json(std::string_view text, const JsonLimits& limits = {});

/// True when arrays and objects in `text` nest deeper than `max_depth`.
/// Scans the text once without recursion; brackets inside strings do not
/// count. The text need not be valid JSON.
bool json_nests_deeper_than(std::string_view text, int max_depth);

/// Which limit `text` passes, or nothing when it keeps to them.
std::optional<std::string> json_limit_exceeded(std::string_view text, const JsonLimits& limits);

/// The value of `key` when `object` is an object holding a string there.
std::optional<std::string> string_member(const Json& object, std::string_view key);

/// True when `value` is a JSON integer written without sign or fraction.
bool is_unsigned_integer(const Json& value);

}  // namespace larko
