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

/// Parses one JSON document; the error is the parser's message.
std::expected<Json, std::string> parse_json(std::string_view text);

/// The value of `key` when `object` is an object holding a string there.
std::optional<std::string> string_member(const Json& object, std::string_view key);

/// True when `value` is a JSON integer written without sign or fraction.
bool is_unsigned_integer(const Json& value);

}  // namespace larko
