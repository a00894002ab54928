#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/loopback.h"
#include "updater/settings.h"

namespace larko::updater {

/// What the till service says about how busy the till is.
struct GuardValues {
  std::uint64_t open_orders = 0;
  bool card_busy = false;
  std::uint64_t idle_ms = 0;        ///< 0 when the service does not send it
  std::uint32_t local_minutes = 0;  ///< 0 to 1439

  bool operator==(const GuardValues&) const = default;
};

/// One reading of the guard; nothing means unavailable.
using GuardReading = std::optional<GuardValues>;

/// The accepted generation of the device agent: not 0 only while the child
/// that serves the port runs and has proven itself. The shell passes the
/// sidecar's; the guard asks nothing of a service that is not proven.
using AcceptedGeneration = std::function<std::uint64_t()>;

/// The waiting messages.
inline constexpr char kNotAnswering[] = "till service not answering";
inline constexpr char kCardBusy[] = "a card payment is in progress";
inline constexpr char kWaitingForQuietWindow[] = "waiting for the quiet window";

/// The exact 41 bytes of the status request.
inline constexpr std::string_view kStatusRequest =
    "GET /status HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";

/// 0.8 s to connect, 3 s a read, 10 s in all, 1 MiB at most.
LoopbackLimits status_limits();

/// The body after the first "\r\n\r\n" of what the service sent, parsed as
/// JSON; the status line and headers are not looked at. Nothing when there
/// is no separator or the body is not JSON.
std::optional<Json> read_status_answer(std::string_view bytes);

/// The status exchange on 127.0.0.1:`port`, asked only while `accepted` is
/// the same non-zero generation before and after it. Nothing otherwise, or
/// when the exchange or the answer fails.
std::optional<Json> exchange_status(std::uint16_t port, const AcceptedGeneration& accepted,
                                    const LoopbackLimits& limits = status_limits());

/// Reads `update_guard` from a status answer; unavailable when a required
/// member is missing or of another type, or `local_minutes` is 1440 or more.
GuardReading read_guard(const Json& answer);

/// One status exchange read as a guard reading.
GuardReading probe_guard(std::uint16_t port, const AcceptedGeneration& accepted);

/// The store of a status answer: the top-level string `store`, else `store`
/// inside `status`, when it is neither empty nor "pending".
std::optional<std::string> status_store(const Json& answer);

/// Whether local time `minutes` lies in the quiet window (which runs across
/// midnight when it starts after it ends).
bool in_quiet_window(std::uint32_t start, std::uint32_t end, std::uint32_t minutes);

/// The decision on the timer: nothing when the waiting update may be
/// installed now, else the waiting message.
std::optional<std::string> update_guard(const GuardReading& reading,
                                        const UpdateSettings& settings);

/// The check when a person at the till asked: only a silent service or a
/// card payment holds the update back.
std::optional<std::string> update_guard_on_request(const GuardReading& reading);

}  // namespace larko::updater
