/*
 * Asks the till service for its status over loopback and decides whether a waiting update may be
 * installed now. The answer goes from exchange_status through read_guard to update_guard or
 * update_guard_on_request, where an empty result means go and a text says why to wait. A failure
 * on the way becomes an empty reading, which holds the update back. Nothing is kept between calls.
 */
#include "updater/guard.h"

#include <limits>

namespace larko::updater {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kMinutesPerDay = 1440;

// Clamps instead of wrapping. 307445734561826 idle minutes times 60000 would wrap to 8384 ms, and
// a till idle for nine seconds would pass.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::uint64_t>::max();
  return product;
}

}  // namespace

LoopbackLimits status_limits() { return LoopbackLimits{800ms, 3s, 10s, 1 << 20}; }

std::optional<Json> read_status_answer(std::string_view bytes) {
  // The status line and the headers are not looked at: an error status
  // with a usable body is read like any other.
  const HttpAnswer answer = read_http_answer(bytes);
  if (!answer.body) return std::nullopt;
  auto body = parse_json(*answer.body);
  if (!body) return std::nullopt;
  return *body;
}

std::optional<Json> exchange_status(std::uint16_t port, const AcceptedGeneration& accepted,
                                    const LoopbackLimits& limits) {
  // Taken before the request so that a restart during the exchange shows: 7 before and 8 after
  // discards the answer. `accepted` must hold a callable, as an empty std::function throws.
  const std::uint64_t before = accepted();
  if (before == 0) return std::nullopt;
  std::optional<std::string> bytes = loopback_exchange(port, kStatusRequest, limits);
  // The answer counts only when the proven child served it all along.
  if (accepted() != before || !bytes) return std::nullopt;
  return read_status_answer(*bytes);
}

GuardReading read_guard(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto guard = answer.find("update_guard");
  if (guard == answer.end() || !guard->is_object()) return std::nullopt;
  auto open_orders = guard->find("open_orders");
  auto card_busy = guard->find("card_busy");
  auto local_minutes = guard->find("local_minutes");
  if (open_orders == guard->end() || !is_unsigned_integer(*open_orders)) return std::nullopt;
  if (card_busy == guard->end() || !card_busy->is_boolean()) return std::nullopt;
  if (local_minutes == guard->end() || !is_unsigned_integer(*local_minutes)) return std::nullopt;
  const std::uint64_t minutes = local_minutes->get<std::uint64_t>();
  // Compared at 64 bits, before the narrowing below; 4294967296 would otherwise become 0 and pass
  // as midnight.
  if (minutes >= kMinutesPerDay) return std::nullopt;
  GuardValues values;
  values.open_orders = open_orders->get<std::uint64_t>();
  values.card_busy = card_busy->get<bool>();
  values.local_minutes = static_cast<std::uint32_t>(minutes);
  // Optional, unlike the three above: when missing or of another type it stays 0, which meets only
  // an idle limit of 0 minutes.
  if (auto idle = guard->find("idle_ms"); idle != guard->end() && is_unsigned_integer(*idle))
    values.idle_ms = idle->get<std::uint64_t>();
  return values;
}

GuardReading probe_guard(std::uint16_t port, const AcceptedGeneration& accepted) {
  std::optional<Json> answer = exchange_status(port, accepted);
  if (!answer) return std::nullopt;
  return read_guard(*answer);
}

std::optional<std::string> status_store(const Json& answer) {
  auto usable = [](const std::optional<std::string>& store) {
    return store && !store->empty() && *store != "pending";
  };
  // An unusable top-level store, such as "pending", does not end the search; the nested one still
  // gets its turn.
  if (auto store = string_member(answer, "store"); usable(store)) return store;
  if (answer.is_object()) {
    if (auto status = answer.find("status"); status != answer.end()) {
      if (auto store = string_member(*status, "store"); usable(store)) return store;
    }
  }
  return std::nullopt;
}

bool in_quiet_window(std::uint32_t start, std::uint32_t end, std::uint32_t minutes) {
  // The end is exclusive. A window from 1380 to 240 takes the line below: 1400 and 100 lie inside,
  // 240 does not. Equal bounds cover the whole day.
  if (start < end) return start <= minutes && minutes < end;
  return minutes >= start || minutes < end;
}

std::optional<std::string> update_guard(const GuardReading& reading,
                                        const UpdateSettings& settings) {
  if (!reading) return kNotAnswering;
  // Tested before the window, so a card payment holds the update back even at night.
  if (reading->card_busy) return kCardBusy;
  if (in_quiet_window(settings.quiet_start, settings.quiet_end, reading->local_minutes))
    return std::nullopt;
  // Open orders count only here, outside the quiet window; inside it they do not delay the
  // installation.
  if (settings.install_when_idle && reading->open_orders == 0 &&
      reading->idle_ms >= saturating_mul(settings.idle_minutes, 60000))
    return std::nullopt;
  return kWaitingForQuietWindow;
}

std::optional<std::string> update_guard_on_request(const GuardReading& reading) {
  if (!reading) return kNotAnswering;
  if (reading->card_busy) return kCardBusy;
  return std::nullopt;
}

}  // namespace larko::updater
