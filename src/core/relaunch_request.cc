/*
 * Turns a relaunch request into lines of text and back: a fixed first line, then one key=path line
 * per field. Both directions use the same first line, path check and size limit, so a request that
 * one side refuses for these is refused by the other too. The first problem found ends the work
 * with an error text, and no partial request is returned.
 */
#include "core/relaunch_request.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

namespace larko {
namespace {

constexpr std::string_view kFirstLine = "larko relaunch 1";
// The keys the parser accepts. The serialiser spells its keys itself, so a new one has to be added
// in both places.
constexpr std::string_view kKeys[] = {"program", "confirmed", "fallback"};

std::expected<void, std::string> check_path(std::string_view key, std::string_view path) {
  if (path.empty() || path.front() != '/')
    return std::unexpected(std::string(key) + " is not an absolute path");
  // The length 2 is needed because a view made from the bare literal would end at the NUL. A line
  // break in a path would start a new field: "/a\nfallback=/b" would read back as two.
  if (path.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos)
    return std::unexpected(std::string(key) + " holds a line break or a NUL");
  return {};
}

std::string too_long() {
  return "the request is longer than " + std::to_string(kMaxRelaunchRequest) + " bytes";
}

}  // namespace

std::expected<std::string, std::string> serialise_relaunch_request(const RelaunchRequest& request) {
  std::vector<std::pair<std::string_view, std::string_view>> fields{{"program", request.program}};
  if (request.watch) {
    fields.emplace_back("confirmed", request.watch->confirmed);
    fields.emplace_back("fallback", request.watch->fallback);
  }
  std::string text = std::string(kFirstLine) + "\n";
  for (const auto& [key, path] : fields) {
    if (auto checked = check_path(key, path); !checked) return std::unexpected(checked.error());
    text.append(key).append("=").append(path).append("\n");
  }
  // The limit counts the keys and line ends too: without a watch they take 26 bytes, which leaves
  // 4070 for the program's path.
  if (text.size() > kMaxRelaunchRequest) return std::unexpected(too_long());
  return text;
}

std::expected<RelaunchRequest, std::string> parse_relaunch_request(std::string_view text) {
  if (text.size() > kMaxRelaunchRequest) return std::unexpected(too_long());
  // Also refuses empty text, and ensures that each find in the loop below meets a line end.
  if (!text.ends_with('\n')) return std::unexpected(std::string("the request is cut short"));
  std::map<std::string, std::string> fields;
  bool first = true;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (first) {
      if (line != kFirstLine)
        return std::unexpected(std::string("the request is of an unknown kind"));
      first = false;
      continue;
    }
    const std::size_t equals = line.find('=');
    const std::string key(line.substr(0, equals));
    // A line without "=" is taken whole as the key, so a bare "program" would pass the key search;
    // the npos test refuses it.
    if (equals == std::string_view::npos || std::ranges::find(kKeys, key) == std::end(kKeys))
      return std::unexpected("the request has an unknown line \"" +
                             std::string(line.substr(0, 40)) + "\"");
    // Only the first "=" splits, so "program=/opt/a=b" gives the path "/opt/a=b".
    const std::string_view value = line.substr(equals + 1);
    if (auto checked = check_path(key, value); !checked) return std::unexpected(checked.error());
    // emplace leaves an existing entry alone and reports false, which is how a repeated key shows.
    if (!fields.emplace(key, value).second)
      return std::unexpected("the request names " + key + " twice");
  }
  if (first) return std::unexpected(std::string("the request is empty"));
  auto program = fields.find("program");
  if (program == fields.end()) return std::unexpected(std::string("the request names no program"));
  RelaunchRequest request{program->second, std::nullopt};
  const auto confirmed = fields.find("confirmed"), fallback = fields.find("fallback");
  // True when exactly one of the two is missing, so below, finding confirmed means fallback is
  // there as well.
  if ((confirmed == fields.end()) != (fallback == fields.end()))
    return std::unexpected(std::string("the request's trial watch needs both of its paths"));
  if (confirmed != fields.end()) request.watch = RelaunchWatch{confirmed->second, fallback->second};
  return request;
}

}  // namespace larko
