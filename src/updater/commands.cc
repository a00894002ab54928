/*
 * Gives the till screen its two ways to the updater. One hands an install request to the updater
 * thread through the shared Control and blocks on the reply; the other asks Control only whether
 * updates are on and builds its JSON from the update files.
 */
#include "updater/commands.h"

#include <algorithm>

#include "updater/failure.h"
#include "updater/records.h"

namespace larko::updater {

std::expected<std::string, std::string> update_now(Control& control,
                                                   std::chrono::milliseconds limit,
                                                   std::stop_token stop) {
  if (!control.has_sender()) return std::unexpected(std::string("updates are off on this till"));
  InstallRequest request;
  // Taken before the request is moved into the queue; it shares the request's state, so it can
  // still be waited on afterwards.
  InstallReplyWait reply = request.get_future();
  if (!control.send(std::move(request)))
    return std::unexpected(std::string("the updater has stopped"));
  // Nothing in time, a closing till, or a request the updater thread
  // dropped without answering: all the same to the person at the till.
  auto answer = reply.wait_until(std::chrono::steady_clock::now() + limit, std::move(stop));
  if (!answer) return std::unexpected(std::string("the updater is busy; try again in a minute"));
  // The answer may itself be the updater's refusal, whose text goes back unchanged.
  return *answer;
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
