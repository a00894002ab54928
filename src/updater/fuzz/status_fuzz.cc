// Fuzz target for what the till service answers to the status request: the
// input is the whole answer, status line and headers included, read as the
// update guard and the store, and decided on with a few settings.
//
// Checked on every input:
// - a guard reading keeps its local time within the day;
// - the store read is neither empty nor "pending";
// - each decision is "go" or one of the waiting messages, and a request
//   from the till is held back only by a silent service or a card payment.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/fuzz/fuzz_support.h"
#include "updater/guard.h"
#include "updater/settings.h"

namespace larko::updater {
namespace {

using fuzz::require;

UpdateSettings settings(std::uint32_t quiet_start, std::uint32_t quiet_end, bool when_idle,
                        std::uint64_t idle_minutes) {
  UpdateSettings settings;
  settings.quiet_start = quiet_start;
  settings.quiet_end = quiet_end;
  settings.install_when_idle = when_idle;
  settings.idle_minutes = idle_minutes;
  return settings;
}

const UpdateSettings kSettings[] = {
    UpdateSettings{},
    settings(1380, 240, true, 15),                  // across midnight
    settings(0, 1439, true, 0),                     // idle at once
    settings(600, 601, true, UINT64_MAX / 60000 + 1),  // idle time beyond any clock
};

bool waiting_message(const std::optional<std::string>& decision) {
  return decision == kNotAnswering || decision == kCardBusy || decision == kWaitingForQuietWindow;
}

}  // namespace
}  // namespace larko::updater

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace larko;
  using namespace larko::updater;
  using fuzz::require;
  const std::optional<Json> answer =
      read_status_answer(std::string_view(reinterpret_cast<const char*>(data), size));
  const GuardReading reading = answer ? read_guard(*answer) : std::nullopt;
  if (reading) require(reading->local_minutes < 1440);
  if (answer) {
    if (auto store = status_store(*answer)) require(!store->empty() && *store != "pending");
  }

  for (const UpdateSettings& settings : kSettings) {
    const std::optional<std::string> decision = update_guard(reading, settings);
    require(!decision || waiting_message(decision));
  }
  const std::optional<std::string> on_request = update_guard_on_request(reading);
  require(on_request == (!reading             ? std::optional<std::string>(kNotAnswering)
                         : reading->card_busy ? std::optional<std::string>(kCardBusy)
                                              : std::nullopt));
  return 0;
}
