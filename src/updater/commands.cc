#include "updater/commands.h"

#include <algorithm>
#include <future>

#include "updater/failure.h"
#include "updater/records.h"

namespace larko::updater {

std::expected<std::string, std::string> update_now(Control& control,
                                                   std::chrono::milliseconds limit,
                                                   const std::function<bool()>& stopping) {
  if (!control.has_sender()) return std::unexpected(std::string("updates are off on this till"));
  InstallRequest request;
  std::future<InstallReply> reply = request.get_future();
  if (!control.send(std::move(request)))
    return std::unexpected(std::string("the updater has stopped"));

  const std::string busy = "the updater is busy; try again in a minute";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  constexpr auto kSlice = std::chrono::milliseconds(200);
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero() || (stopping && stopping())) return std::unexpected(busy);
    if (reply.wait_for(std::min<std::chrono::steady_clock::duration>(left, kSlice)) ==
        std::future_status::ready)
      break;
  }
  try {
    return reply.get();
  } catch (const std::future_error&) {
    // The updater thread went without answering: a dropped request.
    return std::unexpected(busy);
  }
}

Json update_status(const Control& control, const std::filesystem::path& updates,
                   std::string_view running, bool downloads) {
  if (!control.has_sender()) return nullptr;
  Json status = Json::object();
  if (!downloads) status["updated_by"] = "the system's package manager";
  if (std::optional<PendingUpdate> ready = pending_ready(updates, running)) {
    status["version"] = ready->version;
    status["at"] = ready->at;
  }
  if (std::optional<LastFailure> failed = read_last_failure(updates, running))
    status["failed"] = last_failure_json(*failed);
  if (status.empty()) return nullptr;
  return status;
}

}  // namespace larko::updater
