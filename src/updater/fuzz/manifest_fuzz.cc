// Fuzz target for the release manifest an update server answers with, read
// for this build's platform by a shell running 1.4.0.
//
// Checked on every input:
// - the reader answers with a release, nothing or an error text;
// - an offered release has a semantic version newer than the running one;
// - what it offers is what the server sent: the top-level version, and the
//   address and signature of the top level or of this platform's entry.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/fuzz/fuzz_support.h"
#include "core/json.h"
#include "updater/feed.h"
#include "updater/version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace larko;
  using namespace larko::updater;
  using fuzz::require;
  constexpr std::string_view kRunning = "1.4.0";
  static const Platform platform = this_platform();
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  auto read = read_manifest(body, platform, kRunning);
  if (!read) {
    require(!read.error().empty());
    return 0;
  }
  if (!*read) return 0;
  const Release& release = **read;
  auto offered = parse_semver(release.version);
  require(offered && compare_semver(*offered, *parse_semver(kRunning)) > 0);

  auto json = parse_json(body);
  require(json && json->is_object());
  require(string_member(*json, "version") == release.version);
  require(string_member(*json, "notes") == release.notes);
  if (release.pub_date) require(string_member(*json, "pub_date") == release.pub_date);
  auto offers = [&release](const Json& entry) {
    return string_member(entry, "url") == release.url &&
           string_member(entry, "signature") == release.signature;
  };
  bool from_entry = false;
  if (auto platforms = json->find("platforms"); platforms != json->end() && platforms->is_object()) {
    const std::string key = platform.target + "-" + platform.arch;
    for (const std::string& name : {key + "-" + platform.package, key})
      if (auto entry = platforms->find(name); entry != platforms->end() && offers(*entry))
        from_entry = true;
  }
  require(from_entry || offers(*json));
  return 0;
}
