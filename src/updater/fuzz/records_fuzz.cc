// Fuzz target for the updater's records: the input up to the first NUL byte
// is "last-failure.json", the rest (when there is a NUL) "pending.json", in
// an updates folder read by a shell running 1.4.0.
//
// Checked on every input:
// - a pending record that reads, written back, reads the same;
// - a failure record is answered only while it matters (newer than the
//   running version, and nothing else pending), and then written back reads
//   the same; one with a version that no longer matters is deleted.

#include <cstdint>
#include <string_view>
#include <system_error>

#include "core/fuzz/fuzz_support.h"
#include "core/json.h"
#include "updater/failure.h"
#include "updater/records.h"
#include "updater/version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace larko;
  using namespace larko::updater;
  using fuzz::require;
  constexpr std::string_view kRunning = "1.4.0";
  static const fuzz::ScratchDir scratch;
  static const bool made = [] {
    return std::filesystem::create_directory(scratch / "updates") &&
           std::filesystem::create_directory(scratch / "copy");
  }();
  require(made);
  const std::filesystem::path updates = scratch / "updates";
  const std::filesystem::path copy = scratch / "copy";

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view failure_text = input.substr(0, nul);
  fuzz::write_bytes(updates / kLastFailureFile, failure_text);
  if (nul == std::string_view::npos)
    std::filesystem::remove(updates / kPendingFile);
  else
    fuzz::write_bytes(updates / kPendingFile, input.substr(nul + 1));

  const auto pending = read_pending(updates);
  if (pending) {
    require(write_pending(copy, *pending).has_value());
    require(read_pending(copy) == pending);
  }

  const auto failure = read_last_failure(updates, kRunning);
  if (!failure) {
    auto record = parse_json(failure_text);
    if (record && string_member(*record, "version"))
      require(!std::filesystem::exists(updates / kLastFailureFile));
    return 0;
  }
  require(loosely_newer(failure->version, kRunning));
  require(!pending || pending->version == failure->version);
  std::filesystem::remove(copy / kPendingFile);
  fuzz::write_bytes(copy / kLastFailureFile, to_pretty_json(last_failure_json(*failure)));
  require(read_last_failure(copy, kRunning) == failure);
  return 0;
}
